#include "serving/server.h"

namespace quillory {

struct MCPServer::State {
  ServerInfo Info;
};

MCPServer::MCPServer(ServerInfo info) : state_(std::make_unique<State>(State{std::move(info)})) {}
MCPServer::~MCPServer() = default;

void MCPServer::addTool(ToolDefinition, ToolHandler) {}

Result<void> MCPServer::serveStdio() { return ok(); }

}  // namespace quillory
