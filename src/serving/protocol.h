// MCP message handling: the session (its writer), protocol revisions, the
// protocol's own methods, cancellation of requests in flight, error replies,
// and tools/list and tools/call through the tool registry. Safe for concurrent
// use: the reading loop accepts messages while the tool-call workers run calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "serving/line_writer.h"
#include "serving/server_info.h"
#include "serving/tool_registry.h"
#include "serving/work_queue.h"

namespace quillory {

inline constexpr std::size_t kNotificationQueueCapacity = 100;

// Encodes one message and writes it as one line; fails when encoding or
// writing fails. Safe to call from any thread.
using MessageWriter = std::function<Result<void>(const json::value& message)>;

class Protocol {
 private:
  // One request's context while it is handled (protocol.cc).
  class RequestScope;

 public:
  // A tools/call that accept() took and call() runs. It is among the requests
  // in flight from accept() until answered or dropped, so a cancellation
  // reaches it while it waits as well as while it runs.
  class ToolCall {
   public:
    ToolCall(ToolCall&&) noexcept;
    ToolCall& operator=(ToolCall&&) noexcept;
    ~ToolCall();

    // Whether its context was stopped: a call cancelled before it ran then
    // answers at once, as a running call that is cancelled does.
    bool stopped() const;

   private:
    friend class Protocol;
    ToolCall(std::unique_ptr<RequestScope> scope, json::value id, bool modern, json::value params);

    std::unique_ptr<RequestScope> scope_;
    json::value id_;  // as the reply carries it
    bool modern_ = false;
    json::value params_;
  };

  // What accept() gives: nothing to write, the reply's line, or a call to run.
  using Accepted = std::variant<std::monostate, LinePieces, ToolCall>;

  Protocol(ServerInfo info, const ToolRegistry& tools);
  // Ends held listens (answered while a session is registered).
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // The session starts with the writer for its output; the end answers every
  // held listen through it first, then forgets it.
  void registerSession(MessageWriter writer);
  void unregisterSession();

  // Handles one parsed message under context: a tools/call with an id comes
  // back for call(); anything else gives its reply's line, or nothing (for
  // notifications, client responses, and held listens, which are answered
  // through the session's writer once their context stops). Fails with the
  // encoder's error.
  Result<Accepted> accept(std::stop_token context, json::value message);
  // Runs the call's tool and returns its reply, the tool's text as the middle
  // piece. An exception escaping the tool is logged and answered as an
  // internal error.
  Result<LinePieces> call(ToolCall call) const;

  // Outgoing notifications, drained by the transport's notification writer.
  WorkQueue<json::value>& notifications() { return notifications_; }

  // Whether a session is registered: from registerSession() to its end.
  bool sessionRegistered() const;
  // The number of requests in flight: being handled, waiting to run, held.
  std::size_t requestsInFlight() const;

 private:
  // Requests in flight by the printed form of their id, with the id as the
  // reply carries it. Several requests may share a key; each entry belongs to
  // the request that made it.
  struct InFlightEntry {
    json::value ID;
    std::stop_source Stop;
  };
  using InFlight = std::multimap<std::string, InFlightEntry>;

  // A subscriptions/listen request held open: no thread waits for it, a
  // callback on its context writes the answer from whichever thread stops it
  // (a cancellation on the reading loop, the stop of the server, the end of
  // the session) and moves it among the answered ones. A callback cannot free
  // its own request while the stop that runs it is still going on, so the
  // next cancellation or listen frees them.
  struct HeldListen {
    std::unique_ptr<RequestScope> Scope;
    // Last, so it goes first: freeing waits for an answer still being written.
    std::unique_ptr<std::stop_callback<std::function<void()>>> Answer;
  };
  // By the order in which they came.
  using HeldListens = std::map<std::uint64_t, HeldListen>;

  // Every method but tools/call and subscriptions/listen.
  Result<json::object, RPCError> dispatch(std::string_view method, bool modern, const json::value& params);
  LinePieces toolReply(const json::value& id, bool modern, ToolResult result) const;
  Result<json::object, RPCError> initialize(const json::value& params);
  // Answers a modern subscriptions/listen, or holds it (nothing to write yet).
  Result<Accepted> listen(std::unique_ptr<RequestScope> scope, const json::value& params, const json::value& id);
  json::value listenReply(const json::value& id) const;
  void hold(std::unique_ptr<RequestScope> scope, json::value id);
  // The callback of a held listen: writes its answer, then moves it among
  // the answered ones.
  void answerHeld(std::uint64_t key, const json::value& id) noexcept;
  // Takes every listen out of from, under the lock.
  HeldListens takeListens(HeldListens& from);
  void freeAnswered();
  void answerHeldListens();
  // Stops the context of every request whose id is exactly id (same JSON type
  // and value, numbers as doubles), or when there is none, of every request
  // whose id prints as id does. The entries stay until their requests end.
  // False when nothing was stopped.
  bool cancel(const json::value& id);

  const ServerInfo info_;
  const ToolRegistry& tools_;

  mutable std::mutex sessionMutex_;  // guards writer_
  std::optional<MessageWriter> writer_;
  WorkQueue<json::value> notifications_{kNotificationQueueCapacity};

  mutable std::mutex inFlightMutex_;  // guards inFlight_
  InFlight inFlight_;

  std::mutex listenMutex_;  // guards the two below
  HeldListens listens_;
  HeldListens answered_;  // answered, not yet freed
  std::atomic<std::uint64_t> nextListen_{0};
};

}  // namespace quillory
