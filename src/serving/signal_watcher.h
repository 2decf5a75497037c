// Turns SIGINT and SIGTERM into a stop of the server. Create it on the main
// thread before any other thread starts: it blocks both signals there, so
// every thread started afterwards inherits the mask and only the watcher's
// thread takes them.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"
#include "serving/stop_event.h"

namespace quillory {

class SignalWatcher {
 public:
  // Blocks the signals and starts the watcher: the first signal requests
  // stop, later ones are swallowed. Fails when the descriptors cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<SignalWatcher>> start(std::stop_source stop);

  // Ends the watcher thread. The signals stay blocked, so one arriving after
  // this has no effect either until the process ends.
  ~SignalWatcher();

  // Ends the watcher thread now; the fault that ended it before (and stopped
  // serving), if one did.
  std::optional<Error> finish();

 private:
  SignalWatcher(UniqueFD signals, std::stop_source stop) : signals_(std::move(signals)), stop_(std::move(stop)) {}
  void run();

  UniqueFD signals_;  // signalfd for SIGINT and SIGTERM
  std::stop_source stop_;
  std::stop_source quit_;  // ends the watcher
  StopEvent quitEvent_{quit_.get_token()};
  std::optional<Error> fault_;  // read once the thread is joined
  std::jthread thread_;
};

}  // namespace quillory
