// Large byte buffers kept between tool calls. Memory fresh from the system
// costs a page fault for every 4 KiB written to it, which for a document of
// megabytes is more than the time spent reading and encoding it; a buffer
// given back here is handed out again by the next call that needs one of
// its size, whichever thread makes it.
#pragma once

#include <cstddef>
#include <string>

#include "base/json.h"

namespace quillory::buffers {

// Smaller buffers are left to the allocator; larger ones are not kept, so
// that one huge answer does not stay resident for the rest of the process.
inline constexpr std::size_t kSmallest = 256 * 1024;
inline constexpr std::size_t kLargest = 48 * 1024 * 1024;
// The most buffers kept at once: a document call holds three at a time (the
// answer, its parse, the text or the reply), and one is spare for the odd size.
inline constexpr std::size_t kKept = 4;

// An empty string with room for at least size bytes: a kept one when one is
// large enough, else a new one with room to spare (room that is never
// written costs no memory).
[[nodiscard]] std::string take(std::size_t size);

// A string of exactly size bytes whose content is unspecified, for a caller
// that writes them all: a kept buffer's old bytes are not cleared first.
[[nodiscard]] std::string takeFilled(std::size_t size);

// Keeps the buffer's memory for a later take() when it is worth keeping; the
// content is lost either way.
void give(std::string&& buffer);

// How many buffers are kept right now.
[[nodiscard]] std::size_t kept();

// A memory resource for parsed trees that takes its large blocks from the
// kept buffers and gives them back when the tree's storage releases them.
// Lives on the stack of one parse; not for sharing between threads.
class PooledResource final : public json::memory_resource {
 public:
  PooledResource() = default;
  PooledResource(const PooledResource&) = delete;
  PooledResource& operator=(const PooledResource&) = delete;
  ~PooledResource() override;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  // Blocks handed out from kept buffers; a tree needs few large ones.
  static constexpr std::size_t kSlots = 4;
  std::string taken_[kSlots];
};

}  // namespace quillory::buffers
