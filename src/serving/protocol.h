// MCP message handling: the session record, initialize and the protocol
// revisions, ping, discovery, listening, cancellation, error replies, the
// decoration of results of modern requests, and the dispatch of tools/list and
// tools/call to the tool registry. Safe for concurrent use: handle() is called
// from the reading loop and the tool-call workers at once.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>

#include "serving/message_handler.h"
#include "serving/server_info.h"
#include "serving/session.h"
#include "serving/tool_registry.h"

namespace quillory {

// One request's context while it is handled (protocol.cc).
class RequestScope;

class Protocol final : public MessageHandler {
 public:
  Protocol(ServerInfo info, const ToolRegistry& tools);
  // Ends held subscriptions/listen requests (answering them while a session
  // is registered).
  ~Protocol() override;

  void registerSession(MessageWriter writer) override;
  // Answers every held subscriptions/listen request through the writer
  // first, then forgets the writer.
  void unregisterSession() override;

  // Returns the reply to message as the pieces of its line, or nothing for
  // notifications, client responses and held subscriptions/listen requests
  // (those are answered later through the session's writer, once their
  // context is cancelled). A tool's text is the middle piece, never encoded
  // into a tree; the kept encoding of the tool list answers a classic
  // tools/list without a cursor. Fails with the encoder's error.
  Result<std::optional<LinePieces>> handle(std::stop_token context, json::value message) override;
  InFlightEntry track(const json::value& message, std::stop_source stop) override;
  WorkQueue<json::value>& notifications() override;

  // What the session has recorded so far.
  SessionRecord session() const;
  // The number of requests being handled right now, and of those waiting
  // that track() entered.
  std::size_t requestsInFlight() const;

 private:
  // What handling a message gives: nothing, a reply to encode, or a reply
  // already in the pieces it is written in.
  using Handled = std::variant<std::monostate, json::value, LinePieces>;

  // A subscriptions/listen request held open: no thread waits for it, a
  // callback on its context writes the answer from whichever thread stops it
  // (a cancellation on the reading loop, the stop of the server, the end of
  // the session). Answered ones are chained up for cleanUpAnswered(), which
  // removes them from the list, ends their requests and frees them.
  struct HeldListen;
  using HeldList = std::list<HeldListen>;
  struct AnswerHeld {
    Protocol* Owner;
    HeldList::iterator Held;
    void operator()() const noexcept;
  };
  struct HeldListen {
    std::unique_ptr<RequestScope> Scope;
    json::value ID;
    HeldList::iterator Self;
    bool Armed = false;                  // its callback is in place; guarded by listenMutex_
    HeldListen* NextAnswered = nullptr;  // guarded by answeredMutex_
    std::optional<std::stop_callback<AnswerHeld>> Answer;
  };

  Handled answer(std::stop_token context, json::value& message);
  // Every method but tools/call and subscriptions/listen.
  Result<json::object, RPCError> dispatch(std::string_view method, bool modern, const json::value& params);
  LinePieces toolReply(const json::value& id, bool modern, ToolResult result) const;
  Result<json::object, RPCError> initialize(const json::value& params);
  std::optional<json::value> listen(std::unique_ptr<RequestScope> scope, const json::value& params,
                                    const json::value& id);
  json::value listenReply(const json::value& id) const;
  void hold(std::unique_ptr<RequestScope> scope, json::value id);
  void cleanUpAnswered();
  void answerHeldListens();

  const ServerInfo info_;
  const ToolRegistry& tools_;
  Session session_;
  InFlightTable inFlight_;

  std::mutex listenMutex_;  // guards listens_ and each one's Armed
  HeldList listens_;
  std::mutex answeredMutex_;  // guards firstAnswered_ and the chain behind it
  HeldListen* firstAnswered_ = nullptr;
};

}  // namespace quillory
