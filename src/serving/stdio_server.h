// The MCP session over standard streams: one JSON message per line in both
// directions, tools/call messages run by a pool of workers through a bounded
// queue, everything else handled on the reading loop in arrival order,
// notifications drained by their own writer. Replies of the reading loop are
// gathered while further lines are already read and written together before
// the loop could wait for input. What a message means is the
// MessageHandler's business. serve() runs on the calling thread (the reading
// loop) and starts and ends every other thread it uses; see threads.h.
#pragma once

#include <unistd.h>

#include <stop_token>

#include "base/result.h"
#include "serving/line_writer.h"
#include "serving/message_handler.h"

namespace quillory {

class StdioServer {
 public:
  StdioServer(MessageHandler& handler, int input = STDIN_FILENO, int output = STDOUT_FILENO);

  // Serves until the end. Success when input ends, after every queued and
  // running tool call is answered. Error::canceled() once root fires (running
  // calls still write their replies, queued ones may be dropped). A read
  // error or a failed write on the reading loop is logged and returned.
  [[nodiscard]] Result<void> serve(std::stop_token root);

 private:
  Result<void> handleLine(std::stop_token root, const std::string& line, WorkQueue<json::value>& calls);
  // Writes the replies the reading loop has gathered; fails with
  // "failed to write response: " and the write's error.
  Result<void> flushReplies();
  // Handles a tools/call and writes its reply; a C++ exception escaping the
  // tool is logged and answered as an internal error carrying the call's id.
  // Fails with the encoder's or the write's error.
  Result<void> callTool(std::stop_token root, const json::value& message);
  void runWorker(std::stop_token root, WorkQueue<json::value>& calls);
  void runNotifier(std::stop_token stop);

  MessageHandler& handler_;
  const int input_;
  LineWriter writer_;
};

}  // namespace quillory
