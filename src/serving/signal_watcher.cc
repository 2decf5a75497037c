#include "serving/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>

#include "base/log.h"

namespace quillory {

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(std::stop_source stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error(std::string("pthread_sigmask: ") + std::strerror(rc));
  }
  UniqueFD signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return Error(std::string("signalfd: ") + std::strerror(errno));
  UniqueFD quit(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!quit.valid()) return Error(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(signals), std::move(quit), std::move(stop)));
}

SignalWatcher::SignalWatcher(UniqueFD signals, UniqueFD quit, std::stop_source stop)
    : signals_(std::move(signals)), quit_(std::move(quit)), stop_(std::move(stop)), thread_([this] { run(); }) {}

SignalWatcher::~SignalWatcher() {
  const std::uint64_t one = 1;
  std::ignore = ::write(quit_.get(), &one, sizeof one);
  thread_.join();
}

std::optional<Error> SignalWatcher::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

void SignalWatcher::run() {
  try {
    watch();
  } catch (...) {
    // No signal can stop serving any more: serving ends here, with the fault.
    const std::string what = currentExceptionText();
    logLine("fault in signal watcher: " + what);
    {
      std::lock_guard lock(mutex_);
      fault_ = Error(what);
    }
    stop_.request_stop();
  }
}

void SignalWatcher::watch() {
  for (;;) {
    pollfd fds[2] = {{quit_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Without the watcher no signal could stop serving: a fault, as above.
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents != 0) return;
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // request_stop acts once; a second signal during the stop changes nothing.
      stop_.request_stop();
    }
  }
}

}  // namespace quillory
