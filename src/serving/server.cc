#include "serving/server.h"

#include <stop_token>

#include "serving/protocol.h"
#include "serving/signal_watcher.h"
#include "serving/stdio_server.h"
#include "serving/tool_registry.h"

namespace quillory {

struct MCPServer::State {
  explicit State(ServerInfo info) : Info(std::move(info)) {}
  ServerInfo Info;
  ToolRegistry Tools;
};

MCPServer::MCPServer(ServerInfo info) : state_(std::make_unique<State>(std::move(info))) {}
MCPServer::~MCPServer() = default;

void MCPServer::addTool(ToolDefinition definition, ToolHandler handler) {
  state_->Tools.add(std::move(definition), std::move(handler));
}

Result<void> MCPServer::serveStdio() {
  std::stop_source root;
  // Before any serving thread starts, so that they all inherit the blocked signals.
  Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::start(root);
  if (!watcher) return watcher.error();
  Protocol protocol(state_->Info, state_->Tools);
  StdioServer server(protocol);
  return server.serve(root.get_token());
}

}  // namespace quillory
