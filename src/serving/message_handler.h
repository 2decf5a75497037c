// The seam between the stdio transport and MCP message handling: the
// transport reads and writes lines, a MessageHandler decides what each
// message means. handle() is called from the reading loop and from the
// tool-call workers at the same time.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "serving/line_writer.h"
#include "serving/work_queue.h"

namespace quillory {

// Encodes one message and writes it as one line; fails when encoding or
// writing fails. Safe to call from any thread.
using MessageWriter = std::function<Result<void>(const json::value& message)>;

// Keeps a request that waits to be handled reachable by cancellation; the
// entry goes when this does.
class InFlightEntry {
 public:
  InFlightEntry() = default;
  explicit InFlightEntry(std::function<void()> release) : release_(std::move(release)) {}
  InFlightEntry(InFlightEntry&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  InFlightEntry& operator=(InFlightEntry&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  InFlightEntry(const InFlightEntry&) = delete;
  InFlightEntry& operator=(const InFlightEntry&) = delete;
  ~InFlightEntry() { reset(); }

  void reset() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  std::function<void()> release_;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;

  // The session starts with the writer for its output and ends here.
  virtual void registerSession(MessageWriter writer) = 0;
  virtual void unregisterSession() = 0;

  // Handles one parsed message under context; returns the reply to write as
  // the pieces of one line, or nothing; fails with the encoder's error. A C++
  // exception escaping a tool handler propagates to the caller. The message
  // is the handler's: a tool call's arguments move on to the tool.
  virtual Result<std::optional<LinePieces>> handle(std::stop_token context, json::value message) = 0;

  // Enters a request that waits before it is handled (a queued tool call)
  // among the requests in flight, so that a cancellation naming it stops
  // stop; the transport then answers it as a cancelled call at once. Nothing
  // is entered for a message without a usable id, nor by this default.
  virtual InFlightEntry track(const json::value& message, std::stop_source stop) {
    (void)message;
    (void)stop;
    return {};
  }

  // Outgoing notifications, drained by the transport's notification writer.
  virtual WorkQueue<json::value>& notifications() = 0;
};

}  // namespace quillory
