// The portable executable's own versions of two glibc functions newer than
// the glibc it must start on (glibc_floor.cc says which and why).
#pragma once

#include <dlfcn.h>

#include <cstdint>

#ifdef DLFO_STRUCT_HAS_EH_DBASE
namespace quillory::portable {
// What _dl_find_object tells the unwinder (the object's mapped range and its
// unwind table), found by walking the loaded objects: 0 when one of them
// holds pc, else -1.
int findObjectByPhdr(void* pc, dl_find_object* result);
}  // namespace quillory::portable
#endif

// Under --wrap, the executable's calls of the two glibc functions land here.
extern "C" int __wrap__dl_find_object(void* pc, struct dl_find_object* result);
extern "C" std::uint32_t __wrap_arc4random();
