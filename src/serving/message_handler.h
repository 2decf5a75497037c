// The seam between the stdio transport and MCP message handling: the
// transport reads and writes lines, a MessageHandler decides what each
// message means. handle() is called from the reading loop and from the
// tool-call workers at the same time.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "serving/work_queue.h"

namespace quillory {

// Encodes one message and writes it as one line; fails when encoding or
// writing fails. Safe to call from any thread.
using MessageWriter = std::function<Result<void>(const json::value& message)>;

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;

  // The session starts with the writer for its output and ends here.
  virtual void registerSession(MessageWriter writer) = 0;
  virtual void unregisterSession() = 0;

  // Handles one parsed message under context; returns the reply to write, or
  // nothing. A C++ exception escaping a tool handler propagates to the caller.
  virtual std::optional<json::value> handle(std::stop_token context, const json::value& message) = 0;

  // handle() with the reply already encoded as the text of one line (no
  // newline); fails with the encoder's error. A handler may override it to
  // reuse encodings it keeps; the bytes must be those of encoding handle()'s
  // reply.
  virtual Result<std::optional<std::string>> handleEncoded(std::stop_token context, const json::value& message) {
    std::optional<json::value> reply = handle(std::move(context), message);
    if (!reply) return std::optional<std::string>();
    Result<std::string> encoded = encodeJSON(*reply);
    if (!encoded) return encoded.error();
    return std::optional<std::string>(std::move(*encoded));
  }

  // Outgoing notifications, drained by the transport's notification writer.
  virtual WorkQueue<json::value>& notifications() = 0;
};

}  // namespace quillory
