// MCP message handling: the session record, initialize and the protocol
// revisions, ping, discovery, listening, cancellation, error replies, the
// decoration of results of modern requests, and the dispatch of tools/list and
// tools/call to the tool registry. Safe for concurrent use: handle() is called
// from the reading loop and the tool-call workers at once.
#pragma once

#include <cstddef>
#include <memory>

#include "serving/message_handler.h"
#include "serving/server_info.h"
#include "serving/session.h"
#include "serving/tool_registry.h"

namespace quillory {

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
  Result<std::optional<LinePieces>> handle(std::stop_token context, const json::value& message) override;
  InFlightEntry track(const json::value& message, std::stop_source stop) override;
  WorkQueue<json::value>& notifications() override;

  // What the session has recorded so far.
  SessionRecord session() const;
  // The number of requests being handled right now, and of those waiting
  // that track() entered.
  std::size_t requestsInFlight() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillory
