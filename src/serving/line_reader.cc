#include "serving/line_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <tuple>

namespace quillory {

namespace {

constexpr std::size_t kKeptCapacity = 1 << 20;

Error readError(int code) { return Error(std::string("read stdin: ") + std::strerror(code)); }

}  // namespace

LineReader::LineReader(int fd, std::stop_token stop)
    : fd_(fd),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      setupError_(wake_.valid() ? std::nullopt
                                : std::optional<Error>(Error(std::string("eventfd: ") + std::strerror(errno)))),
      onStop_(std::move(stop), std::function<void()>([this] {
                if (!wake_.valid()) return;
                const std::uint64_t one = 1;
                std::ignore = ::write(wake_.get(), &one, sizeof one);
              })) {}

Result<std::optional<std::string>> LineReader::readLine() {
  if (setupError_) return *setupError_;
  std::size_t searched = 0;
  for (;;) {
    std::size_t newline = pending_.find('\n', searched);
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      // One huge line must not pin its memory for the rest of the session.
      if (pending_.capacity() > kKeptCapacity && pending_.size() < kBufferSize) pending_.shrink_to_fit();
      return std::optional<std::string>(std::move(line));
    }
    searched = pending_.size();

    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    // The stop wins over input that arrives with it: the reading loop ends.
    if (fds[0].revents != 0) return std::optional<std::string>(std::string());
    if ((fds[1].revents & POLLNVAL) != 0) return readError(EBADF);
    if (fds[1].revents == 0) continue;

    char buffer[kBufferSize];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return readError(errno);
    }
    if (n == 0) {
      pending_.clear();
      return std::optional<std::string>();
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quillory
