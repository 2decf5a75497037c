// Writes messages as lines on one file descriptor (standard output in the
// program). The only writer of that descriptor; safe to call from any thread.
#pragma once

#include <mutex>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quillory {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // Encodes message, then writes it and one newline as one piece under the
  // lock. Fails with the encoder's error (nothing written) or the write's.
  [[nodiscard]] Result<void> write(const json::value& message);

 private:
  const int fd_;
  std::mutex mutex_;
};

}  // namespace quillory
