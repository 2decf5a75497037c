// Reads newline-terminated lines from one file descriptor (standard input in
// the program) through a 4096-byte buffer. A read waiting for input is
// abandoned as soon as the stop token fires. Used by the reading loop only.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "serving/unique_fd.h"

namespace quillory {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  LineReader(int fd, std::stop_token stop);

  // The next line with its newline; the empty text when the stop fired
  // before a whole line arrived; nothing at end of input (bytes after the
  // last newline are dropped); an error when reading failed.
  [[nodiscard]] Result<std::optional<std::string>> readLine();

 private:
  const int fd_;
  UniqueFD wake_;  // eventfd, readable once the stop fired
  std::optional<Error> setupError_;
  std::string pending_;  // bytes read past the last line returned
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace quillory
