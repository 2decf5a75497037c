// The MCP session over standard streams: one JSON message per line in both
// directions, tools/call messages run by a pool of workers through a bounded
// queue, everything else handled on the reading loop in arrival order,
// notifications drained by their own writer. Replies of the reading loop are
// gathered while further lines are already read and written together before
// the loop could wait for input. A queued call that a cancellation names is
// taken out of the queue and answered as a cancelled call at once. What a
// message means is the MessageHandler's business. serve() runs on the calling
// thread (the reading loop) and starts and ends every other thread it uses;
// see threads.h.
#pragma once

#include <unistd.h>

#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "serving/line_writer.h"
#include "serving/message_handler.h"

namespace quillory {

class StdioServer {
 public:
  StdioServer(MessageHandler& handler, int input = STDIN_FILENO, int output = STDOUT_FILENO);

  // Serves until the end. Success when input ends, after every queued and
  // running tool call is answered. Error::canceled() once root fires (running
  // calls still write their replies, queued ones may be dropped; a write that
  // the client does not take gives up soon after). A read error or a failed
  // write on the reading loop is logged and returned, and so is a fault
  // (a C++ exception) that escapes one of the serving threads.
  [[nodiscard]] Result<void> serve(std::stop_token root);

 private:
  // A tools/call waiting for a worker: reachable by cancellation through its
  // entry, which stays until the call is answered.
  struct QueuedCall {
    json::value Message;
    std::stop_source Stop;
    InFlightEntry Entry;
  };
  using CallQueue = WorkQueue<QueuedCall>;

  Result<void> handleLine(const std::string& line, CallQueue& calls);
  // Writes the replies the reading loop has gathered; fails with
  // "failed to write response: " and the write's error.
  Result<void> flushReplies();
  // Handles a tools/call and writes its reply; a C++ exception escaping the
  // tool is logged and answered as an internal error carrying the call's id.
  // Fails with the encoder's or the write's error.
  Result<void> callTool(std::stop_token stop, json::value message);
  // Answers, on the reading loop, the queued calls a cancellation stopped.
  void answerCancelledCalls(CallQueue& calls);
  void runWorker(CallQueue& calls);
  void runNotifier(std::stop_token stop);
  // Logs a fault of a serving thread under prefix, keeps the first one as the
  // result of serve() and ends serving.
  void fail(std::string_view prefix, std::string_view fault) noexcept;
  void stopServing() noexcept;
  Error endError();

  MessageHandler& handler_;
  const int input_;
  LineWriter writer_;
  std::stop_source writerStop_;  // fires just before serving_
  std::stop_source serving_;     // fires with root, or on a fault of a serving thread
  std::mutex faultMutex_;     // guards fault_
  std::optional<Error> fault_;
};

}  // namespace quillory
