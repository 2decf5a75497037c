#include "base/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

namespace quillory {

namespace {

// How long one line may wait for a host that does not read standard error.
// Once a line was given up, later ones do not wait at all until one gets
// through: a host that never reads must cost the program nothing.
constexpr std::chrono::milliseconds kLineWait{1000};

std::mutex logMutex;    // guards the two below and the writes to standard error
bool stuck = false;     // the last line was given up
bool cutShort = false;  // and part of it was written

// Writes text in pieces of at most PIPE_BUF bytes, each only once poll() says
// there is room, so that no write waits for the reader: a pipe takes such a
// piece whole once it has a free page.
bool writeBounded(std::string_view text) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + (stuck ? std::chrono::milliseconds(0) : kLineWait);
  std::size_t written = 0;
  while (written < text.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const std::size_t piece = std::min<std::size_t>(text.size() - written, PIPE_BUF);
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written > 0 && written < text.size()) cutShort = true;
  stuck = written < text.size();
  return !stuck;
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeStandardError(line);
}

void writeStandardError(std::string_view text) {
  std::lock_guard<std::mutex> lock(logMutex);
  // What follows a line cut short starts a line of its own.
  if (cutShort) {
    if (!writeBounded("\n")) return;
    cutShort = false;
  }
  std::ignore = writeBounded(text);
}

Error caughtError(std::string_view logPrefix) {
  std::string text;
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  if (!logPrefix.empty()) logLine(std::string(logPrefix) + text);
  return Error(std::move(text));
}

}  // namespace quillory
