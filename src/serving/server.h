// The MCP server as the entry point sees it: an identity, tools registered
// before serving, and serving on standard input and output until the end.
// Call from the main thread only.
#pragma once

#include <utility>

#include "base/result.h"
#include "serving/server_info.h"
#include "serving/tool_registry.h"
#include "serving/tool_types.h"

namespace quillory {

class MCPServer {
 public:
  explicit MCPServer(ServerInfo info) : info_(std::move(info)) {}

  // Registers a tool; a second registration of a name replaces the first.
  void addTool(ToolDefinition definition, ToolHandler handler) {
    tools_.add(std::move(definition), std::move(handler));
  }

  // Serves MCP on the standard streams. Success when input ends; the error
  // "context canceled" after SIGINT or SIGTERM; other errors after a failed
  // read or write.
  [[nodiscard]] Result<void> serveStdio();

 private:
  const ServerInfo info_;
  ToolRegistry tools_;
};

}  // namespace quillory
