#include "base/buffers.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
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

// A slot holds a block when it holds a buffer that take() handed out.
bool inUse(const std::string& slot) { return slot.capacity() >= kSmallest; }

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

PooledResource::~PooledResource() {
  for (std::string& block : taken_) {
    if (inUse(block)) give(std::move(block));
  }
}

void* PooledResource::do_allocate(std::size_t bytes, std::size_t align) {
  // Strings come from malloc, which aligns to 16 bytes.
  if (bytes >= kSmallest && align <= alignof(std::max_align_t)) {
    for (std::string& slot : taken_) {
      if (inUse(slot)) continue;
      slot = take(bytes);
      return slot.data();
    }
  }
  return ::operator new(bytes, std::align_val_t(align));
}

void PooledResource::do_deallocate(void* p, std::size_t /*bytes*/, std::size_t align) {
  for (std::string& slot : taken_) {
    if (inUse(slot) && slot.data() == p) {
      give(std::move(slot));
      slot = std::string();
      return;
    }
  }
  // Unsized: an upstream may give back a block under another size than it asked for.
  ::operator delete(p, std::align_val_t(align));
}

}  // namespace quillory::buffers
