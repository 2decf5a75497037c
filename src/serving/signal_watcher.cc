#include "serving/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"

namespace quillory {

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(std::stop_source stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Left unblocked, a signal would take its usual disposition instead of waiting in the signalfd.
  // The call returns its error code and does not set errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error(std::string("pthread_sigmask: ") + std::strerror(rc));
  }
  // Nonblocking, so that the draining loop in run() ends when no signal is left rather than
  // sleeping there, deaf to the quit event.
  UniqueFD signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return Error(std::string("signalfd: ") + std::strerror(errno));
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher(std::move(signals), std::move(stop)));
  if (watcher->quitEvent_.setupError()) return *watcher->quitEvent_.setupError();
  // The raw pointer stays valid when the unique_ptr moves, as the object itself stays put on the
  // heap.
  watcher->thread_ = std::jthread([w = watcher.get()] { w->run(); });
  return watcher;
}

// The thread, the last member, is joined right after.
SignalWatcher::~SignalWatcher() { quit_.request_stop(); }

std::optional<Error> SignalWatcher::finish() {
  quit_.request_stop();
  // The join makes the thread's write to fault_ visible here. Call finish() once: a second join
  // would throw.
  thread_.join();
  return fault_;
}

void SignalWatcher::run() {
  for (;;) {
    pollfd fds[2] = {{quitEvent_.fd(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // No signal could stop serving any more: serving ends here, with the fault.
      fault_ = Error(std::string("poll: ") + std::strerror(errno));
      logLine("fault in signal watcher: " + fault_->text());
      stop_.request_stop();
      return;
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
