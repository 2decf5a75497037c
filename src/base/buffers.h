// Large byte buffers kept between tool calls; only the reply lines of
// serving still use them. Memory fresh from the system costs a page fault
// for every 4 KiB written to it; a buffer given back here is handed out again
// by the next call that needs one of its size, whichever thread makes it.
#pragma once

#include <cstddef>
#include <string>

namespace quillory::buffers {

// Smaller buffers are left to the allocator; larger ones are not kept, so
// that one huge answer does not stay resident for the rest of the process.
inline constexpr std::size_t kSmallest = 256 * 1024;
inline constexpr std::size_t kLargest = 48 * 1024 * 1024;
// The most buffers kept at once.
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

}  // namespace quillory::buffers
