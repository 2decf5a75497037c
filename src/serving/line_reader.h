// Reads newline-terminated lines from one file descriptor (standard input in
// the program) through a 4096-byte buffer. A read waiting for input is
// abandoned as soon as the stop token fires. Used by the reading loop only.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "serving/stop_event.h"

namespace quillory {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  LineReader(int fd, std::stop_token stop) : fd_(fd), stop_(stop), wake_(stop) {}

  // The next line with its newline; the empty text when the stop fired
  // before a whole line arrived; nothing at end of input (bytes after the
  // last newline are dropped); an error when reading failed.
  [[nodiscard]] Result<std::optional<std::string>> readLine();

  // Whether a whole line is already held, so that readLine() returns it
  // without reading or waiting.
  [[nodiscard]] bool hasBufferedLine();

 private:
  // Finds the next newline at or after start_, remembering how far the
  // search got; npos when the held bytes have none.
  std::size_t nextNewline();
  // Reads once into pending_: the byte count, 0 at end of input, -1 when the
  // stop fired, or an error.
  Result<long> readMore();

  const int fd_;
  const std::stop_token stop_;
  StopEvent wake_;              // readable once the stop fired
  std::string pending_;         // bytes read; those before start_ are handed out
  std::size_t start_ = 0;       // where the next line begins in pending_
  std::size_t searched_ = 0;    // no newline in pending_[start_, searched_)
  bool lastReadFull_ = false;   // the last read filled the buffer: more is likely waiting
  bool tryWithoutWait_ = true;  // the descriptor takes reads that never wait
};

}  // namespace quillory
