// The MCP session over standard streams, one JSON message per line each way.
// The reading loop hands every message to the Protocol in arrival order and
// gathers its replies until it could wait for input; tool calls run on a pool
// of workers behind a bounded queue (a queued call that a cancellation stops
// is answered at once), notifications on a writer of their own. See threads.h.
#pragma once

#include <stop_token>

#include "base/result.h"
#include "serving/protocol.h"

namespace quillory {

// Serves protocol on input and output, with the reading loop on the calling
// thread, until the end: success when input ends and every call is answered;
// Error::canceled() once root fires (running calls still answer, queued ones
// may be dropped, a write the client does not take gives up soon after); else
// the read error, failed write or thread's fault that ended it, logged.
[[nodiscard]] Result<void> serveProtocol(Protocol& protocol, int input, int output, std::stop_token root);

// Serves MCP with tools on the standard streams, from the main thread, until
// the end: success when input ends; the error "context canceled" after
// SIGINT or SIGTERM; other errors after a failed read or write.
[[nodiscard]] Result<void> serveStdio(const ServerInfo& info, const ToolRegistry& tools);

}  // namespace quillory
