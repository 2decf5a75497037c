// Writes messages as lines on one file descriptor (standard output in the
// program). The only writer of that descriptor; safe to call from any thread.
// The reading loop may gather its replies while more input is already at
// hand and write them together; every other write sends the gathered lines
// first, so nothing waits behind a line written later.
//
// A write waits for a reader that is slow to drain the descriptor, but once
// the writer's stop has fired it waits at most kStopGrace (counted from the
// stop) and then gives up: a client that stops reading cannot keep the
// process from ending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "serving/stop_event.h"

namespace quillory {

// One line in three pieces: Head, then Text written as the contents of a JSON
// string (escaped as base/json escapes strings), then Tail. A reply carrying
// a tool's text is written this way, so no encoding of the whole reply is
// ever made; every other line is all Head.
struct LinePieces {
  std::string Head;
  std::string Text;
  std::string Tail;
};

class LineWriter {
 public:
  // Gathered lines are written once they hold this many bytes.
  static constexpr std::size_t kGatherLimit = 64 * 1024;
  // Bytes of a line's text escaped for each write.
  static constexpr std::size_t kEscapeChunk = 128 * 1024;
  // How long after the stop a write may still wait for the reader.
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  LineWriter(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}

  // Why the writer cannot watch its stop (no eventfd); it must not write then.
  const std::optional<Error>& setupError() const { return stop_.setupError(); }

  // Encodes message, then writes it as write(LinePieces) does. Fails with the
  // encoder's error (nothing written) or the write's.
  [[nodiscard]] Result<void> write(const json::value& message);
  // Writes line's pieces and one newline under the lock, escaping its text
  // kEscapeChunk bytes at a time while the lock is held: the line goes out
  // whole, and needs no buffer of its size.
  [[nodiscard]] Result<void> write(const LinePieces& line);

  // Keeps an encoded message as a line to be written with the ones that
  // follow it; writes them all once kGatherLimit is passed. Fails with the
  // write's error, also when another writer failed to write gathered lines.
  [[nodiscard]] Result<void> gather(std::string_view encoded);
  // Writes the gathered lines; fails as gather() does.
  [[nodiscard]] Result<void> flush();

  // Whether a write was given up because of the stop. Such a write fails with
  // a cancellation error. Once a write failed inside a line, for the stop or
  // any other reason, every later write fails with its error, so that no line
  // is ever glued to a broken one.
  bool gaveUp() const { return gaveUp_.load(); }

 private:
  // Writes the gathered lines, then, for a line, head, the escaped text,
  // tail and a newline. Called with mutex_ held.
  Result<void> writeLocked(bool line, std::string_view head = {}, std::string_view text = {},
                           std::string_view tail = {});

  const int fd_;
  StopEvent stop_;
  std::mutex mutex_;
  std::string gathered_;               // whole lines not yet written
  std::optional<Error> lostGathered_;  // a write of gathered lines that failed
  std::optional<Error> cutBy_;         // what failed a write inside a line
  bool nowaitWrites_ = true;           // the descriptor takes writes that never wait
  std::atomic<bool> gaveUp_{false};
};

}  // namespace quillory
