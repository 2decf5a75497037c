#include "serving/stdio_server.h"

#include <signal.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.h"
#include "serving/jsonrpc.h"
#include "serving/line_reader.h"
#include "serving/signal_watcher.h"
#include "serving/threads.h"

namespace quillory {

Result<void> serveStdio(const ServerInfo& info, const ToolRegistry& tools) {
  // A client that closes our output must not end the process unannounced:
  // the write fails instead, and is logged and handled as a failed write.
  ::signal(SIGPIPE, SIG_IGN);
  std::stop_source root;
  // Before any serving thread starts, so that they all inherit the blocked signals.
  Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::start(root);
  if (!watcher) return watcher.error();
  Protocol protocol(info, tools);
  StdioServer server(protocol);
  Result<void> served = server.serve(root.get_token());
  if (std::optional<Error> fault = (*watcher)->fault()) return *fault;
  return served;
}

StdioServer::StdioServer(Protocol& protocol, int input, int output)
    : protocol_(protocol), input_(input), writer_(output) {}

void StdioServer::fail(std::string_view prefix, std::string_view fault) noexcept {
  try {
    logLine(std::string(prefix) + std::string(fault));
    std::lock_guard lock(faultMutex_);
    if (!fault_) fault_ = Error(std::string(fault));
  } catch (...) {
    // Not even the log line fits in memory: serving still ends, as a stop.
  }
  stopServing();
}

void StdioServer::stopServing() noexcept {
  // The writer first: the callbacks of the serving stop may write (a held
  // listen's answer), and such a write must already know of the stop.
  writerStop_.request_stop();
  serving_.request_stop();
}

Error StdioServer::endError() {
  std::lock_guard lock(faultMutex_);
  return fault_ ? *fault_ : Error::canceled();
}

Result<void> StdioServer::serve(std::stop_token root) {
  if (Result<void> watched = writer_.watch(writerStop_.get_token()); !watched) return watched.error();
  std::stop_callback linkRoot(root, [this] { stopServing(); });
  const std::stop_token stop = serving_.get_token();

  CallQueue calls(kToolQueueCapacity);
  protocol_.registerSession([this](const json::value& message) { return writer_.write(message); });
  // However serve() is left (a thread that cannot be started throws), the
  // threads are told to finish before they are joined, and the session ends
  // after them: the declarations run backwards on the way out.
  struct Unregister {
    Protocol& Owner;
    ~Unregister() { Owner.unregisterSession(); }
  } unregister{protocol_};
  std::vector<std::jthread> workers;
  std::jthread notifier;
  struct Release {
    CallQueue& Calls;
    ~Release() { Calls.close(); }
  } release{calls};

  workers.reserve(kToolWorkers);
  for (std::size_t i = 0; i < kToolWorkers; ++i) {
    workers.emplace_back([this, &calls] { runWorker(calls); });
  }
  notifier = std::jthread([this](std::stop_token notifierStop) { runNotifier(notifierStop); });
  // The notifier ends with the stop, or when serving ends: it is not waited
  // for beyond the write it may be doing.
  std::stop_callback linkNotifier(stop, [&notifier] { notifier.request_stop(); });

  // A write given up because of the stop ends the loop as the stop does.
  const auto ended = [this](const Error& error) -> Error {
    if (writer_.gaveUp() && serving_.stop_requested()) return endError();
    logLine("Error handling message: " + error.text());
    return error;
  };
  Result<void> result = ok();
  LineReader reader(input_, stop);
  for (;;) {
    if (stop.stop_requested()) {
      result = endError();
      break;
    }
    // Gathered replies go out before the loop might wait for input, so a
    // client waiting for its answer gets it at once.
    if (!reader.hasBufferedLine()) {
      if (Result<void> flushed = flushReplies(); !flushed) {
        result = ended(flushed.error());
        break;
      }
    }
    std::optional<Result<std::optional<std::string>>> line;
    try {
      line.emplace(reader.readLine());
    } catch (...) {
      line.emplace(Error(currentExceptionText()));
    }
    if (!*line) {
      logLine("Error reading input: " + line->error().text());
      result = line->error();
      break;
    }
    if (!(*line)->has_value()) break;
    Result<void> handled = ok();
    try {
      handled = handleLine(***line, calls);
    } catch (...) {
      handled = Error(currentExceptionText());
    }
    if (!handled) {
      result = ended(handled.error());
      break;
    }
  }
  // However the loop ended, the replies it produced are written.
  if (Result<void> flushed = flushReplies(); !flushed && result) result = ended(flushed.error());

  calls.close();
  for (std::jthread& worker : workers) worker.join();
  notifier.request_stop();
  notifier.join();
  // A thread that failed after the loop had ended still decides the result.
  if (result || result.error().isCanceled()) {
    std::lock_guard lock(faultMutex_);
    if (fault_) result = *fault_;
  }
  return result;
}

Result<void> StdioServer::handleLine(const std::string& line, CallQueue& calls) {
  // Only an abandoned read yields an empty line.
  if (line.empty()) return ok();
  const std::stop_token stop = serving_.get_token();

  Result<json::value> message = parseJSON(line);
  if (!message) {
    if (Result<void> flushed = flushReplies(); !flushed) return flushed;
    return writer_.write(errorReply(nullptr, {kParseError, "Parse error", nullptr}));
  }

  Result<Protocol::Accepted> accepted = protocol_.accept(stop, std::move(*message));
  if (!accepted) return accepted.error().wrap("failed to write response: ");
  if (Protocol::ToolCall* call = std::get_if<Protocol::ToolCall>(&*accepted)) {
    // No tool starts while an earlier reply is still held back.
    if (Result<void> flushed = flushReplies(); !flushed) return flushed;
    if (calls.tryPush(std::move(*call))) return ok();
    if (stop.stop_requested()) return Error::canceled();
    logLine("Tool call queue full, processing synchronously");
    return callTool(std::move(*call));
  }
  const LinePieces* reply = std::get_if<LinePieces>(&*accepted);
  if (reply == nullptr) {
    // Nothing to answer, but a cancellation among such messages may have
    // stopped calls that wait in the queue.
    answerCancelledCalls(calls);
    return ok();
  }
  Result<void> written =
      reply->Text.empty() && reply->Tail.empty() ? writer_.gather(reply->Head) : writer_.write(*reply);
  if (!written) return written.error().wrap("failed to write response: ");
  return ok();
}

Result<void> StdioServer::flushReplies() {
  if (Result<void> written = writer_.flush(); !written) return written.error().wrap("failed to write response: ");
  return ok();
}

Result<void> StdioServer::callTool(Protocol::ToolCall call) {
  Result<LinePieces> reply = protocol_.call(std::move(call));
  if (!reply) return reply.error();
  return writer_.write(*reply);
}

void StdioServer::answerCall(Protocol::ToolCall call) {
  if (Result<void> written = callTool(std::move(call)); !written) {
    logLine("Error writing tool response: " + written.error().text());
  }
}

void StdioServer::answerCancelledCalls(CallQueue& calls) {
  // After the serving stop every queued call is stopped too: those are dropped.
  if (serving_.stop_requested()) return;
  // Run with their stopped context, these calls end before any request goes
  // out and answer exactly as a running call that is cancelled; no worker has
  // to come free for them.
  std::vector<Protocol::ToolCall> cancelled =
      calls.takeIf([](const Protocol::ToolCall& call) { return call.stopped(); });
  for (Protocol::ToolCall& call : cancelled) answerCall(std::move(call));
}

void StdioServer::runWorker(CallQueue& calls) {
  try {
    const std::stop_token stop = serving_.get_token();
    // A cancellation while it waited already stopped it: it then answers at once.
    while (std::optional<Protocol::ToolCall> call = calls.pop(stop)) answerCall(std::move(*call));
  } catch (...) {
    fail("panic recovered in stdio tool call worker: ", currentExceptionText());
  }
}

void StdioServer::runNotifier(std::stop_token stop) {
  try {
    while (std::optional<json::value> notification = protocol_.notifications().pop(stop)) {
      if (Result<void> written = writer_.write(*notification); !written) {
        logLine("Error writing notification: " + written.error().text());
      }
    }
  } catch (...) {
    fail("Error writing notification: ", currentExceptionText());
  }
}

}  // namespace quillory
