// Linked into the portable executable only (QUILLORY_PORTABLE), with
// -Wl,--wrap for the two symbols below. The static libstdc++ and libgcc of
// the build machine call two glibc functions newer than the oldest glibc the
// release supports: arc4random (2.36, reached from std::random_device, which
// every static libstdc++ drags in) and _dl_find_object (2.35, which the
// unwinder uses to find a frame's unwind tables). Their wrappers below need
// nothing newer than 2.34, so the executable starts there and still takes
// the faster lookup where glibc has it.
#include "base/glibc_floor.h"

#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef DLFO_STRUCT_HAS_EH_DBASE  // glibc 2.35 or newer on the build machine
namespace {

using FindObject = int (*)(void*, dl_find_object*);

// Looked up before main, so that an exception never waits on the loader's lock.
FindObject realFindObject = nullptr;

__attribute__((constructor(101))) void resolveFindObject() {
  realFindObject = reinterpret_cast<FindObject>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
}

struct Search {
  std::uintptr_t PC = 0;
  dl_find_object* Result = nullptr;
};

// What the unwinder did before glibc 2.35: walk the loaded objects for the
// one whose segments hold the address; 1 ends the walk, which returns it.
int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  void* ehFrame = nullptr;
  bool inside = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      if (start < low) low = start;
      if (start + segment.p_memsz > high) high = start + segment.p_memsz;
      if (search->PC >= start && search->PC < start + segment.p_memsz) inside = true;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      ehFrame = reinterpret_cast<void*>(start);
    }
  }
  if (!inside) return 0;
  std::memset(search->Result, 0, sizeof(*search->Result));
  search->Result->dlfo_map_start = reinterpret_cast<void*>(low);
  search->Result->dlfo_map_end = reinterpret_cast<void*>(high);
  search->Result->dlfo_eh_frame = ehFrame;
  return 1;
}

}  // namespace

int quillory::portable::findObjectByPhdr(void* pc, dl_find_object* result) {
  Search search{reinterpret_cast<std::uintptr_t>(pc), result};
  return dl_iterate_phdr(visit, &search) == 1 ? 0 : -1;
}

extern "C" int __wrap__dl_find_object(void* pc, dl_find_object* result) {
  if (realFindObject != nullptr) return realFindObject(pc, result);
  return quillory::portable::findObjectByPhdr(pc, result);
}
#endif

extern "C" std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  for (std::size_t got = 0; got < sizeof value;) {
    const ssize_t n = getrandom(reinterpret_cast<unsigned char*>(&value) + got, sizeof value - got, 0);
    if (n < 0 && errno != EINTR) std::abort();  // arc4random cannot fail either
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return value;
}
