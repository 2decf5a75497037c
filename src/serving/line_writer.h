// Writes messages as lines on one file descriptor (standard output in the
// program). The only writer of that descriptor; safe to call from any thread.
// The reading loop may gather its replies while more input is already at
// hand and write them together; every other write sends the gathered lines
// first, so nothing waits behind a line written later.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quillory {

class LineWriter {
 public:
  // Gathered lines are written once they hold this many bytes.
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  explicit LineWriter(int fd) : fd_(fd) {}

  // Encodes message, then writes it and one newline as one piece under the
  // lock. Fails with the encoder's error (nothing written) or the write's.
  [[nodiscard]] Result<void> write(const json::value& message);
  // Writes an encoded message and one newline under the lock.
  [[nodiscard]] Result<void> writeEncoded(std::string_view encoded);

  // Keeps an encoded message as a line to be written with the ones that
  // follow it; writes them all once kGatherLimit is passed. Fails with the
  // write's error, also when another writer failed to write gathered lines.
  [[nodiscard]] Result<void> gather(std::string_view encoded);
  // Writes the gathered lines; fails as gather() does.
  [[nodiscard]] Result<void> flush();

 private:
  // Writes the gathered lines, then piece and a newline when piece is given.
  // Called with mutex_ held.
  Result<void> writeLocked(std::optional<std::string_view> piece);

  const int fd_;
  std::mutex mutex_;
  std::string gathered_;               // whole lines not yet written
  std::optional<Error> lostGathered_;  // a write of gathered lines that failed
};

}  // namespace quillory
