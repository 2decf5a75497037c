// MCP message handling: the session record, initialize and the protocol
// revisions, ping, discovery, listening, cancellation, error replies, the
// decoration of results of modern requests, and the dispatch of tools/list and
// tools/call to the tool registry. Safe for concurrent use.
#pragma once

#include <memory>

#include "serving/message_handler.h"
#include "serving/server_info.h"
#include "serving/tool_registry.h"

namespace quillory {

class Protocol final : public MessageHandler {
 public:
  Protocol(ServerInfo info, const ToolRegistry& tools);
  ~Protocol() override;

  void registerSession(MessageWriter writer) override;
  void unregisterSession() override;
  std::optional<json::value> handle(std::stop_token context, const json::value& message) override;
  WorkQueue<json::value>& notifications() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillory
