// The MCP session over standard streams: one JSON message per line in both
// directions. The reading loop hands every message to the Protocol in arrival
// order; the tools/call messages it accepts run on a pool of workers through
// a bounded queue, notifications are drained by their own writer. Replies of
// the reading loop are gathered while further lines are already read and
// written together before the loop could wait for input. A queued call that
// a cancellation stops is taken out of the queue and answered at once.
// serve() runs on the calling thread (the reading loop) and starts and ends
// every other thread it uses; see threads.h.
#pragma once

#include <unistd.h>

#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "serving/line_writer.h"
#include "serving/protocol.h"

namespace quillory {

class StdioServer {
 public:
  StdioServer(Protocol& protocol, int input = STDIN_FILENO, int output = STDOUT_FILENO);

  // Serves until the end. Success when input ends, after every queued and
  // running tool call is answered. Error::canceled() once root fires (running
  // calls still write their replies, queued ones may be dropped; a write that
  // the client does not take gives up soon after). A read error or a failed
  // write on the reading loop is logged and returned, and so is a fault
  // (a C++ exception) that escapes one of the serving threads.
  [[nodiscard]] Result<void> serve(std::stop_token root);

 private:
  using CallQueue = WorkQueue<Protocol::ToolCall>;

  Result<void> handleLine(const std::string& line, CallQueue& calls);
  // Writes the replies the reading loop has gathered; fails with
  // "failed to write response: " and the write's error.
  Result<void> flushReplies();
  // Runs a call and writes its reply; fails with the encoder's or the
  // write's error.
  Result<void> callTool(Protocol::ToolCall call);
  // callTool() where a failed write does not end serving (the workers, and
  // cancelled queued calls): it is logged.
  void answerCall(Protocol::ToolCall call);
  // Answers, on the reading loop, the queued calls a cancellation stopped.
  void answerCancelledCalls(CallQueue& calls);
  void runWorker(CallQueue& calls);
  void runNotifier(std::stop_token stop);
  // Logs a fault of a serving thread under prefix, keeps the first one as the
  // result of serve() and ends serving.
  void fail(std::string_view prefix, std::string_view fault) noexcept;
  void stopServing() noexcept;
  Error endError();

  Protocol& protocol_;
  const int input_;
  LineWriter writer_;
  std::stop_source writerStop_;  // fires just before serving_
  std::stop_source serving_;     // fires with root, or on a fault of a serving thread
  std::mutex faultMutex_;        // guards fault_
  std::optional<Error> fault_;
};

// Serves MCP with tools on the standard streams, from the main thread, until
// the end: success when input ends; the error "context canceled" after
// SIGINT or SIGTERM; other errors after a failed read or write.
[[nodiscard]] Result<void> serveStdio(const ServerInfo& info, const ToolRegistry& tools);

}  // namespace quillory
