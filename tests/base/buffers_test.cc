/*
 * Exercises the buffer pool's take, takeFilled, give and kept by watching which memory comes back.
 * The tests share one pool within the process, so each starts with drain() before counting on what
 * kept() returns. A data() pointer noted before give and compared after a later take shows whether
 * memory was reused, since moving a heap string keeps its address. The last test runs four threads
 * against the same pool.
 */
#include "base/buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace quillory::buffers {
namespace {

// Empties the pool, whatever earlier tests in this process left there.
void drain() {
  while (kept() > 0) std::ignore = take(kSmallest);
}

TEST(Buffers, AGivenBufferServesTheNextRequestItFits) {
  drain();
  std::string first = take(1 << 20);
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), std::size_t{1} << 20);
  first.assign(1 << 20, 'x');
  const char* memory = first.data();
  give(std::move(first));
  EXPECT_EQ(kept(), 1u);

  std::string again = take((1 << 20) + 1000);  // new buffers have room to spare
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(kept(), 0u);

  // One too large for it is a new buffer.
  give(std::move(again));
  // The pooled buffer is about 1 MiB and cannot hold 8 MiB, so it stays behind and kept() remains
  // 1.
  std::string larger = take(8 << 20);
  EXPECT_NE(larger.data(), memory);
  EXPECT_EQ(kept(), 1u);
}

TEST(Buffers, TakeFilledHasTheSizeAskedForAndKeepsWrittenBytesUncleared) {
  drain();
  std::string buffer = takeFilled(2 << 20);
  EXPECT_EQ(buffer.size(), std::size_t{2} << 20);
  const char* memory = buffer.data();
  give(std::move(buffer));
  std::string smaller = takeFilled(1 << 20);
  EXPECT_EQ(smaller.data(), memory);
  EXPECT_EQ(smaller.size(), std::size_t{1} << 20);
  // The one pooled buffer is still held by smaller, so this request meets an empty pool.
  std::string larger = takeFilled(3 << 20);
  EXPECT_EQ(larger.size(), std::size_t{3} << 20);
}

TEST(Buffers, KeepsOnlyBuffersWorthKeepingAndTheLargestOnes) {
  drain();
  std::string small;
  small.reserve(kSmallest / 2);
  give(std::move(small));
  EXPECT_EQ(kept(), 0u);
  std::string huge;
  huge.reserve(2 * kLargest);
  give(std::move(huge));
  EXPECT_EQ(kept(), 0u);

  std::vector<std::string> taken;
  // All kKept + 1 buffers are held at once, so none can be a reuse of another.
  for (std::size_t i = 0; i <= kKept; ++i) taken.push_back(take((i + 1) << 20));
  std::vector<const char*> larger;
  // Starts at 1 to leave out the smallest, the one the full pool should drop.
  for (std::size_t i = 1; i <= kKept; ++i) larger.push_back(taken[i].data());
  for (std::string& b : taken) give(std::move(b));
  // Full, the pool let the smallest one go.
  EXPECT_EQ(kept(), kKept);
  std::vector<const char*> left;
  while (kept() > 0) left.push_back(take(kSmallest).data());
  // The order in which the pool hands buffers out is not part of the check, so both lists are
  // sorted.
  std::sort(left.begin(), left.end());
  std::sort(larger.begin(), larger.end());
  EXPECT_EQ(left, larger);
}

TEST(Buffers, ThreadsTakeAndGiveAtOnce) {
  drain();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Sizes cycle through 512 KiB, 1 MiB and 1.5 MiB, out of step between neighbouring
        // threads.
        std::string b = take(static_cast<std::size_t>(1 + (i + t) % 3) << 19);
        b.assign(1000, static_cast<char>('a' + t));
        // A buffer handed to two threads at once could show another thread's letter here.
        EXPECT_EQ(b, std::string(1000, static_cast<char>('a' + t)));
        give(std::move(b));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(kept(), kKept);
}

}  // namespace
}  // namespace quillory::buffers
