// An eventfd that becomes readable once a stop token fires, so that a poll()
// waiting on a descriptor also wakes for the stop; it also remembers when the
// stop came. Used by the line reader, the line writer and the signal watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quillory {

class StopEvent {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StopEvent(std::stop_token stop);

  // Why the eventfd could not be made; the event is useless then.
  const std::optional<Error>& setupError() const { return setupError_; }
  int fd() const { return wake_.get(); }
  bool fired() const { return firedAt_.load() != kNotFired; }
  // When the stop fired; meaningful once fired().
  Clock::time_point firedAt() const { return Clock::time_point(Clock::duration(firedAt_.load())); }

 private:
  static constexpr Clock::rep kNotFired = -1;

  UniqueFD wake_;
  std::optional<Error> setupError_;
  std::atomic<Clock::rep> firedAt_{kNotFired};
  // Last, so that it can only run once the members above are made.
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace quillory
