#include "serving/server.h"

#include <signal.h>

#include <stop_token>

#include "serving/protocol.h"
#include "serving/signal_watcher.h"
#include "serving/stdio_server.h"

namespace quillory {

Result<void> MCPServer::serveStdio() {
  // A client that closes our output must not end the process unannounced:
  // the write fails instead, and is logged and handled as a failed write.
  ::signal(SIGPIPE, SIG_IGN);
  std::stop_source root;
  // Before any serving thread starts, so that they all inherit the blocked signals.
  Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::start(root);
  if (!watcher) return watcher.error();
  Protocol protocol(info_, tools_);
  StdioServer server(protocol);
  Result<void> served = server.serve(root.get_token());
  if (std::optional<Error> fault = (*watcher)->fault()) return *fault;
  return served;
}

}  // namespace quillory
