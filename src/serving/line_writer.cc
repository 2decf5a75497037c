#include "serving/line_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillory {

namespace {

// Writes every byte of the pieces, in order, with as few calls as the
// descriptor allows.
Result<void> writeAll(int fd, iovec* pieces, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, pieces, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client may hand us a non-blocking pipe: wait until it drains.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return Error(std::string("write stdout: ") + std::strerror(errno));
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
  return writeEncoded(*encoded);
}

Result<void> LineWriter::writeEncoded(std::string_view encoded) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool carriesGathered = !gathered_.empty();
  Result<void> written = writeLocked(encoded);
  // The reading loop learns of its lost lines on its next gather or flush.
  if (!written && carriesGathered) lostGathered_ = written.error();
  return written;
}

Result<void> LineWriter::gather(std::string_view encoded) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lostGathered_) {
    Error lost = std::move(*lostGathered_);
    lostGathered_.reset();
    return lost;
  }
  // A big line goes out at once rather than being copied into the batch.
  if (gathered_.size() + encoded.size() >= kGatherLimit) return writeLocked(encoded);
  gathered_.append(encoded);
  gathered_.push_back('\n');
  return ok();
}

Result<void> LineWriter::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lostGathered_) {
    Error lost = std::move(*lostGathered_);
    lostGathered_.reset();
    return lost;
  }
  return writeLocked(std::nullopt);
}

Result<void> LineWriter::writeLocked(std::optional<std::string_view> piece) {
  static const char kNewline = '\n';
  iovec pieces[3];
  int count = 0;
  if (!gathered_.empty()) pieces[count++] = {gathered_.data(), gathered_.size()};
  if (piece) {
    pieces[count++] = {const_cast<char*>(piece->data()), piece->size()};
    pieces[count++] = {const_cast<char*>(&kNewline), 1};
  }
  Result<void> written = writeAll(fd_, pieces, count);
  gathered_.clear();
  return written;
}

}  // namespace quillory
