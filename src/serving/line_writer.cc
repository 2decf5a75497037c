#include "serving/line_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillory {

Result<void> LineWriter::write(const json::value& message) {
  Result<std::string> encoded = encodeJSON(message);
  if (!encoded) return encoded.error();
  std::string& line = *encoded;
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(mutex_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client may hand us a non-blocking pipe: wait until it drains.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return Error(std::string("write stdout: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace quillory
