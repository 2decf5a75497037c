#include "serving/line_writer.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quillory {

namespace {

using Clock = StopEvent::Clock;

Error writeError(int code) { return Error(std::string("write stdout: ") + std::strerror(code)); }

// Waits until fd takes bytes again. False once the stop has fired and its
// grace is over; an error when poll() fails.
Result<bool> waitWritable(int fd, const StopEvent& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    int timeout = -1;
    const bool stopped = stop.fired();
    if (stopped) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(stop.firedAt() + LineWriter::kStopGrace - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // Once stopped, the eventfd stays readable: only the descriptor is watched.
    const int ready = ::poll(fds, stopped ? 1 : 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return writeError(errno);
    // Writable, or a fault the next write reports.
    if (fds[0].revents != 0) return true;
    if (ready == 0 && stopped) return false;
  }
}

// Writes every byte of the pieces, in order, with as few calls as the
// descriptor allows. wroteSome tells whether any byte went out.
Result<void> writeAll(int fd, iovec* pieces, int count, const StopEvent& stop, bool& nowait, bool& wroteSome) {
  // Without writes that never wait, the descriptor is only written once
  // poll() said it has room, and then at most one pipe buffer page, which a
  // pipe with room takes without waiting.
  bool mustWait = false;  // a write that never waits found no room
  while (count > 0) {
    const bool waited = mustWait || !nowait;
    if (waited) {
      Result<bool> writable = waitWritable(fd, stop);
      if (!writable) return writable.error();
      if (!*writable) return Error("write stdout: context canceled", Error::Kind::Canceled);
    }
    mustWait = false;
    ssize_t n = -1;
    if (nowait) {
      n = ::pwritev2(fd, pieces, count, -1, RWF_NOWAIT);
      if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        nowait = false;
        continue;
      }
    } else {
      n = ::write(fd, pieces->iov_base, std::min<std::size_t>(pieces->iov_len, PIPE_BUF));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A write that never waits refused right after poll() said there is
      // room (a regular file, where poll() always says so): waiting again
      // would spin, so write the way that has no such writes.
      if (nowait && waited) nowait = false;
      // Full, or a client handed us a non-blocking pipe: wait until it drains.
      mustWait = true;
      continue;
    }
    if (n < 0) return writeError(errno);
    if (n > 0) wroteSome = true;
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= pieces->iov_len) {
      written -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
      pieces->iov_len -= written;
    }
  }
  return ok();
}

}  // namespace

Result<void> LineWriter::write(const json::value& message) {
  Result<std::string> encoded = encodeJSON(message);
  if (!encoded) return encoded.error();
  return write(LinePieces{std::move(*encoded), {}, {}});
}

Result<void> LineWriter::write(const LinePieces& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool carriesGathered = !gathered_.empty();
  Result<void> written = writeLocked(true, line.Head, line.Text, line.Tail);
  // The reading loop learns of its lost lines on its next gather or flush.
  if (!written && carriesGathered) lostGathered_ = written.error();
  return written;
}

Result<void> LineWriter::gather(std::string_view encoded) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lostGathered_) return *std::exchange(lostGathered_, std::nullopt);
  // A big line goes out at once rather than being copied into the batch.
  if (gathered_.size() + encoded.size() >= kGatherLimit) return writeLocked(true, encoded);
  gathered_.append(encoded);
  gathered_.push_back('\n');
  return ok();
}

Result<void> LineWriter::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lostGathered_) return *std::exchange(lostGathered_, std::nullopt);
  return writeLocked(false);
}

Result<void> LineWriter::writeLocked(bool line, std::string_view head, std::string_view text, std::string_view tail) {
  static const char kNewline = '\n';
  if (cutBy_) {
    gathered_.clear();
    return *cutBy_;
  }
  std::string escaped;
  std::size_t at = 0;
  bool wroteSome = false;
  Result<void> written = ok();
  for (bool first = true;; first = false) {
    iovec pieces[5];
    int count = 0;
    if (first && !gathered_.empty()) pieces[count++] = {gathered_.data(), gathered_.size()};
    if (first && !head.empty()) pieces[count++] = {const_cast<char*>(head.data()), head.size()};
    if (at < text.size()) {
      escaped.clear();
      at = appendJSONStringPart(escaped, text, at, kEscapeChunk);
      pieces[count++] = {escaped.data(), escaped.size()};
    }
    const bool last = at >= text.size();
    if (line && last) {
      if (!tail.empty()) pieces[count++] = {const_cast<char*>(tail.data()), tail.size()};
      pieces[count++] = {const_cast<char*>(&kNewline), 1};
    }
    written = writeAll(fd_, pieces, count, stop_, nowaitWrites_, wroteSome);
    if (!written || last) break;
  }
  if (!written && written.error().isCanceled()) gaveUp_.store(true);
  // Whatever cut a line off (the stop, EIO, a full disk), a later line
  // written behind it would be glued to its start.
  if (!written && wroteSome) cutBy_ = written.error();
  gathered_.clear();
  return written;
}

}  // namespace quillory
