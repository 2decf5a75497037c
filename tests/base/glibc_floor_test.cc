// The portable executable's stand-ins for _dl_find_object and arc4random.
#include "base/glibc_floor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <set>

namespace quillory::portable {
namespace {

int functionOfThisExecutable() { return 7; }

#ifdef DLFO_STRUCT_HAS_EH_DBASE
// Takes glibc's own _dl_find_object as the yardstick, for both the walk and the wrapper. The last
// row is an address in no object, so the failing return value is compared too.
TEST(GlibcFloor, ObjectWalkFindsWhatGlibcFinds) {
  const struct {
    const char* Name;
    void* Address;
  } kCases[] = {
      {"this executable", reinterpret_cast<void*>(&functionOfThisExecutable)},
      {"libc", reinterpret_cast<void*>(&std::fputs)},
      {"libstdc++", reinterpret_cast<void*>(&std::terminate)},
      {"no object", reinterpret_cast<void*>(std::uintptr_t{16})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    dl_find_object glibc{}, mine{}, wrapped{};
    const int want = _dl_find_object(c.Address, &glibc);
    ASSERT_EQ(findObjectByPhdr(c.Address, &mine), want);
    ASSERT_EQ(__wrap__dl_find_object(c.Address, &wrapped), want);
    // After a failed lookup there is no object to compare.
    if (want != 0) continue;
    // The unwinder reads the unwind table only.
    EXPECT_EQ(mine.dlfo_eh_frame, glibc.dlfo_eh_frame);
    EXPECT_EQ(wrapped.dlfo_eh_frame, glibc.dlfo_eh_frame);
    EXPECT_NE(mine.dlfo_eh_frame, nullptr);
    // The address must lie in the half-open range from dlfo_map_start up to, but not including,
    // dlfo_map_end.
    EXPECT_LE(mine.dlfo_map_start, c.Address);
    EXPECT_GT(mine.dlfo_map_end, c.Address);
  }
  EXPECT_EQ(functionOfThisExecutable(), 7);
}
#endif

// More than 60 distinct values among 64 leaves room for three chance repeats, while a constant or
// short-cycled source fails.
TEST(GlibcFloor, RandomWordsDiffer) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(__wrap_arc4random());
  EXPECT_GT(seen.size(), 60u);
}

}  // namespace
}  // namespace quillory::portable
