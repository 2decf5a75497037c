#include "serving/line_reader.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillory {

namespace {

constexpr std::size_t kKeptCapacity = 1 << 20;

Error readError(int code) { return Error(std::string("read stdin: ") + std::strerror(code)); }

}  // namespace

std::size_t LineReader::nextNewline() {
  if (searched_ < start_) searched_ = start_;
  const void* found = std::memchr(pending_.data() + searched_, '\n', pending_.size() - searched_);
  if (found == nullptr) {
    searched_ = pending_.size();
    return std::string::npos;
  }
  searched_ = static_cast<std::size_t>(static_cast<const char*>(found) - pending_.data());
  return searched_;
}

bool LineReader::hasBufferedLine() { return nextNewline() != std::string::npos; }

Result<std::optional<std::string>> LineReader::readLine() {
  if (wake_.setupError()) return *wake_.setupError();
  for (;;) {
    const std::size_t newline = nextNewline();
    if (newline != std::string::npos) {
      // Lines are handed out from an offset; the rest of the buffer stays put.
      std::string line(pending_, start_, newline + 1 - start_);
      start_ = newline + 1;
      if (start_ == pending_.size()) {
        pending_.clear();
        start_ = searched_ = 0;
        // One huge line must not pin its memory for the rest of the session.
        if (pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();
      }
      return std::optional<std::string>(std::move(line));
    }
    // Only the start of an unfinished line is left: move it to the front
    // once, before reading more behind it.
    if (start_ > 0) {
      pending_.erase(0, start_);
      searched_ -= start_;
      start_ = 0;
    }

    Result<long> n = readMore();
    if (!n) return n.error();
    if (*n < 0) return std::optional<std::string>(std::string());
    if (*n == 0) return std::optional<std::string>();
  }
}

Result<long> LineReader::readMore() {
  char buffer[kBufferSize];
  for (;;) {
    if (stop_.stop_requested()) return -1L;
    // After a full buffer more input is usually waiting: a read that cannot
    // wait saves the poll, and the stop is still seen before any wait.
    ssize_t n = -1;
    if (lastReadFull_ && tryWithoutWait_) {
      iovec piece{buffer, sizeof buffer};
      n = ::preadv2(fd_, &piece, 1, -1, RWF_NOWAIT);
      if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS || errno == ESPIPE)) {
        tryWithoutWait_ = false;
      }
    }
    // Nothing read yet: the read below reports any fault the one above met.
    if (n < 0) {
      pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return readError(errno);
      }
      // The stop wins over input that arrives with it: the reading loop ends.
      if (fds[0].revents != 0) return -1L;
      if ((fds[1].revents & POLLNVAL) != 0) return readError(EBADF);
      if (fds[1].revents == 0) continue;
      n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return readError(errno);
      }
    }
    lastReadFull_ = static_cast<std::size_t>(n) == sizeof buffer;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return static_cast<long>(n);
  }
}

}  // namespace quillory
