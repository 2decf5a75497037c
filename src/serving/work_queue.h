// A bounded first-in first-out queue shared between threads: producers add
// without waiting, consumers wait until an item arrives, the queue is closed,
// or their stop token fires. Guarded by its own mutex.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace quillory {

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t capacity) : capacity_(capacity) {}

  // Moves item in unless the queue is full or closed, in which case item is
  // left as it was; never waits.
  [[nodiscard]] bool tryPush(T&& item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // The next item; nothing once the queue is closed and empty, or once stop fires.
  std::optional<T> pop(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    if (stop.stop_requested() || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Takes out every item that pick(item) accepts, in their order; never waits.
  template <class Pick>
  std::vector<T> takeIf(Pick pick) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = std::stable_partition(items_.begin(), items_.end(), [&](const T& item) { return !pick(item); });
    std::vector<T> taken(std::make_move_iterator(kept), std::make_move_iterator(items_.end()));
    items_.erase(kept, items_.end());
    return taken;
  }

  // No more items are accepted; waiting consumers drain what is left.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quillory
