#include "serving/stdio_server.h"

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/buffers.h"
#include "base/log.h"
#include "serving/line_reader.h"
#include "serving/threads.h"

namespace quillory {

namespace {

bool isToolCall(const json::value& message) {
  const json::object* object = message.if_object();
  if (object == nullptr) return false;
  const json::value* method = object->if_contains("method");
  return method != nullptr && method->is_string() && method->get_string() == "tools/call";
}

// The call's id as the protocol echoes ids: numbers as the doubles they read as.
json::value requestID(const json::value& message) {
  const json::value* id = message.get_object().if_contains("id");
  if (id == nullptr) return nullptr;
  if (id->is_number()) return id->to_number<double>();
  return *id;
}

json::value errorReply(json::value id, int code, std::string_view text) {
  return json::object{
      {"jsonrpc", "2.0"},
      {"id", std::move(id)},
      {"error", json::object{{"code", code}, {"message", text}}},
  };
}

}  // namespace

StdioServer::StdioServer(MessageHandler& handler, int input, int output)
    : handler_(handler), input_(input), writer_(output) {}

Result<void> StdioServer::serve(std::stop_token root) {
  WorkQueue<json::value> calls(kToolQueueCapacity);
  handler_.registerSession([this](const json::value& message) { return writer_.write(message); });

  // The notifier ends with the root stop, or when serving ends: it is not
  // waited for beyond the write it may be doing.
  std::stop_source notifierStop;
  std::stop_callback linkNotifier(root, [&notifierStop] { notifierStop.request_stop(); });

  std::vector<std::jthread> workers;
  workers.reserve(kToolWorkers);
  for (std::size_t i = 0; i < kToolWorkers; ++i) {
    workers.emplace_back([this, root, &calls] { runWorker(root, calls); });
  }
  std::jthread notifier([this, stop = notifierStop.get_token()] { runNotifier(stop); });
  // Should anything throw out of the loop, the threads must still be able to
  // finish, or their joins would wait forever.
  struct Release {
    WorkQueue<json::value>& Calls;
    std::stop_source& NotifierStop;
    ~Release() {
      Calls.close();
      NotifierStop.request_stop();
    }
  } release{calls, notifierStop};

  Result<void> result = ok();
  LineReader reader(input_, root);
  for (;;) {
    if (root.stop_requested()) {
      result = Error::canceled();
      break;
    }
    // Gathered replies go out before the loop might wait for input, so a
    // client waiting for its answer gets it at once.
    if (!reader.hasBufferedLine()) {
      if (Result<void> flushed = flushReplies(); !flushed) {
        logLine("Error handling message: " + flushed.error().text());
        result = flushed.error();
        break;
      }
    }
    Result<std::optional<std::string>> line = reader.readLine();
    if (!line) {
      logLine("Error reading input: " + line.error().text());
      result = line.error();
      break;
    }
    if (!line->has_value()) break;
    if (Result<void> handled = handleLine(root, **line, calls); !handled) {
      logLine("Error handling message: " + handled.error().text());
      result = handled.error();
      break;
    }
  }
  // However the loop ended, the replies it produced are written.
  if (Result<void> flushed = flushReplies(); !flushed && result) {
    logLine("Error handling message: " + flushed.error().text());
    result = flushed.error();
  }

  calls.close();
  for (std::jthread& worker : workers) worker.join();
  notifierStop.request_stop();
  notifier.join();
  handler_.unregisterSession();
  return result;
}

Result<void> StdioServer::handleLine(std::stop_token root, const std::string& line, WorkQueue<json::value>& calls) {
  // Only an abandoned read yields an empty line.
  if (line.empty()) return ok();

  Result<json::value> message = parseJSON(line);
  if (!message) {
    if (Result<void> flushed = flushReplies(); !flushed) return flushed;
    return writer_.write(errorReply(nullptr, -32700, "Parse error"));
  }

  if (isToolCall(*message)) {
    // No tool starts while an earlier reply is still held back.
    if (Result<void> flushed = flushReplies(); !flushed) return flushed;
    if (calls.tryPushFrom(*message)) return ok();
    if (root.stop_requested()) return Error::canceled();
    logLine("Tool call queue full, processing synchronously");
    return callTool(root, *message);
  }

  Result<std::optional<std::string>> reply = handler_.handleEncoded(root, *message);
  if (!reply) return reply.error().wrap("failed to write response: ");
  if (!reply->has_value()) return ok();
  if (Result<void> gathered = writer_.gather(**reply); !gathered) {
    return gathered.error().wrap("failed to write response: ");
  }
  return ok();
}

Result<void> StdioServer::flushReplies() {
  if (Result<void> written = writer_.flush(); !written) return written.error().wrap("failed to write response: ");
  return ok();
}

Result<void> StdioServer::callTool(std::stop_token root, const json::value& message) {
  std::string fault;
  try {
    Result<std::optional<std::string>> reply = handler_.handleEncoded(root, message);
    if (!reply) return reply.error();
    if (!reply->has_value()) return ok();
    Result<void> written = writer_.writeEncoded(**reply);
    // A document's reply is megabytes: its memory serves the next one.
    buffers::give(std::move(**reply));
    return written;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  logLine("panic recovered in stdio tool call worker: " + fault);
  return writer_.write(errorReply(requestID(message), -32603, "internal panic: " + fault));
}

void StdioServer::runWorker(std::stop_token root, WorkQueue<json::value>& calls) {
  while (std::optional<json::value> message = calls.pop(root)) {
    if (Result<void> written = callTool(root, *message); !written) {
      logLine("Error writing tool response: " + written.error().text());
    }
  }
}

void StdioServer::runNotifier(std::stop_token stop) {
  while (std::optional<json::value> notification = handler_.notifications().pop(stop)) {
    if (Result<void> written = writer_.write(*notification); !written) {
      logLine("Error writing notification: " + written.error().text());
    }
  }
}

}  // namespace quillory
