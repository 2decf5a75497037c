#include "base/buffers.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace quillory::buffers {

namespace {

struct Pool {
  std::mutex Mutex;
  std::vector<std::string> Kept;
};

Pool& pool() {
  // Never destroyed: threads may still give buffers back while the process ends.
  static Pool* const instance = new Pool;
  return *instance;
}

// A kept buffer with room for size bytes, or else a new one, its content as
// it was left. New ones get half as much room again: the next, slightly
// larger request can use them too.
std::string reuse(std::size_t size) {
  std::string buffer;
  if (size >= kSmallest && size <= kLargest) {
    Pool& p = pool();
    std::lock_guard lock(p.Mutex);
    // The smallest kept buffer that is large enough.
    auto best = p.Kept.end();
    for (auto it = p.Kept.begin(); it != p.Kept.end(); ++it) {
      if (it->capacity() >= size && (best == p.Kept.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != p.Kept.end()) {
      buffer = std::move(*best);
      p.Kept.erase(best);
      return buffer;
    }
  }
  buffer.reserve(size < kSmallest || size > kLargest ? size : size + size / 2);
  return buffer;
}

}  // namespace

std::string take(std::size_t size) {
  std::string buffer = reuse(size);
  buffer.clear();
  return buffer;
}

std::string takeFilled(std::size_t size) {
  std::string buffer = reuse(size);
  buffer.resize(size);
  return buffer;
}

void give(std::string&& buffer) {
  std::string spare = std::move(buffer);
  if (spare.capacity() < kSmallest || spare.capacity() > kLargest + kLargest / 2) return;
  // The length stays: takeFilled() then only fills what was never written.
  Pool& p = pool();
  // What is not kept is freed when this function returns, outside the lock.
  std::lock_guard lock(p.Mutex);
  if (p.Kept.size() < kKept) {
    p.Kept.push_back(std::move(spare));
    return;
  }
  // Full: the larger buffer serves more requests.
  auto smallest = std::min_element(p.Kept.begin(), p.Kept.end(), [](const std::string& a, const std::string& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < spare.capacity()) std::swap(*smallest, spare);
}

std::size_t kept() {
  Pool& p = pool();
  std::lock_guard lock(p.Mutex);
  return p.Kept.size();
}

}  // namespace quillory::buffers
