// Turns SIGINT and SIGTERM into a stop of the server. Create it on the main
// thread before any other thread starts: it blocks both signals there, so
// every thread started afterwards inherits the mask and only the watcher's
// thread takes them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quillory {

class SignalWatcher {
 public:
  // Blocks the signals and starts the watcher: the first signal requests
  // stop, later ones are swallowed. Fails when the descriptors cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<SignalWatcher>> start(std::stop_source stop);

  // Ends the watcher thread. The signals stay blocked, so one arriving after
  // this has no effect either until the process ends.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // A fault that ended the watcher (and stopped serving), if one did.
  std::optional<Error> fault() const;

 private:
  SignalWatcher(UniqueFD signals, UniqueFD quit, std::stop_source stop);
  void run();
  void watch();

  UniqueFD signals_;  // signalfd for SIGINT and SIGTERM
  UniqueFD quit_;     // eventfd that ends the watcher
  std::stop_source stop_;
  mutable std::mutex mutex_;  // guards fault_
  std::optional<Error> fault_;
  std::jthread thread_;
};

}  // namespace quillory
