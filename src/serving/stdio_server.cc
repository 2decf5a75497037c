#include "serving/stdio_server.h"

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.h"
#include "serving/jsonrpc.h"
#include "serving/line_reader.h"
#include "serving/line_writer.h"
#include "serving/signal_watcher.h"
#include "serving/threads.h"

namespace quillory {

namespace {

// A C++ exception that escapes step becomes its error, so that the reading
// loop ends with it as with any other.
template <class Step>
auto caught(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    return caughtError();
  }
}

// One serving of the protocol on a pair of descriptors; see serveProtocol().
class StdioServer {
 public:
  // The server is the session: it is registered while the server lives, so
  // that it ends after serve() has joined its threads, however serve() is left.
  StdioServer(Protocol& protocol, int input, int output, std::stop_token root)
      : protocol_(protocol),
        input_(input),
        writer_(output, writerStop_.get_token()),
        linkRoot_(std::move(root), [this] { stopServing(); }) {
    protocol_.registerSession([this](const json::value& message) { return writer_.write(message); });
  }
  ~StdioServer() { protocol_.unregisterSession(); }

  Result<void> serve() {
    if (writer_.setupError()) return *writer_.setupError();
    const std::stop_token stop = serving_.get_token();

    // However serve() is left (a thread that cannot be started throws), the
    // threads are told to finish before they are joined: the declarations
    // run backwards on the way out.
    std::vector<std::jthread> workers;
    struct Release {
      WorkQueue<Protocol::ToolCall>& Calls;
      ~Release() { Calls.close(); }
    } release{calls_};
    for (std::size_t i = 0; i < kToolWorkers; ++i) {
      workers.emplace_back([this, stop] {
        // A cancellation while it waited already stopped it: it then answers at once.
        guard("panic recovered in stdio tool call worker: ", [&] {
          while (std::optional<Protocol::ToolCall> call = calls_.pop(stop)) answerCall(std::move(*call));
        });
      });
    }
    std::jthread notifier([this](std::stop_token notifierStop) {
      guard("Error writing notification: ", [&] {
        while (std::optional<json::value> notification = protocol_.notifications().pop(notifierStop)) {
          if (Result<void> written = writer_.write(*notification); !written) {
            logLine("Error writing notification: " + written.error().text());
          }
        }
      });
    });
    // The notifier ends with the stop, or when serving ends: it is not waited
    // for beyond the write it may be doing.
    std::stop_callback linkNotifier(stop, [&notifier] { notifier.request_stop(); });

    Result<void> result = readLines();
    // However the loop ended, the replies it produced are written.
    if (Result<void> flushed = flushReplies(); !flushed && result) result = ended(flushed.error());
    calls_.close();
    for (std::jthread& worker : workers) worker.join();
    notifier.request_stop();
    notifier.join();
    // A fault of a serving thread decides the result, also one after the loop had ended.
    if (result || result.error().isCanceled()) {
      std::lock_guard lock(faultMutex_);
      if (fault_) result = *fault_;
    }
    return result;
  }

 private:
  Result<void> readLines() {
    const std::stop_token stop = serving_.get_token();
    LineReader reader(input_, stop);
    for (;;) {
      if (stop.stop_requested()) return Error::canceled();
      // Gathered replies go out before the loop might wait for input, so a
      // client waiting for its answer gets it at once.
      if (!reader.hasBufferedLine()) {
        if (Result<void> flushed = flushReplies(); !flushed) return ended(flushed.error());
      }
      Result<std::optional<std::string>> line = caught([&] { return reader.readLine(); });
      if (!line) {
        logLine("Error reading input: " + line.error().text());
        return line.error();
      }
      if (!line->has_value()) return ok();
      Result<void> handled = caught([&] { return handleLine(**line); });
      if (!handled) return ended(handled.error());
    }
  }

  Result<void> handleLine(const std::string& line) {
    // Only an abandoned read yields an empty line.
    if (line.empty()) return ok();
    const std::stop_token stop = serving_.get_token();

    Result<json::value> message = parseJSON(line);
    if (!message) {
      if (Result<void> flushed = flushReplies(); !flushed) return flushed;
      return writer_.write(errorReply(nullptr, {kParseError, "Parse error", nullptr}));
    }

    Result<Protocol::Accepted> accepted = protocol_.accept(stop, std::move(*message));
    if (!accepted) return replied(accepted.error());
    if (Protocol::ToolCall* call = std::get_if<Protocol::ToolCall>(&*accepted)) {
      // No tool starts while an earlier reply is still held back.
      if (Result<void> flushed = flushReplies(); !flushed) return flushed;
      if (calls_.tryPush(std::move(*call))) return ok();
      if (stop.stop_requested()) return Error::canceled();
      logLine("Tool call queue full, processing synchronously");
      return callTool(std::move(*call));
    }
    const LinePieces* reply = std::get_if<LinePieces>(&*accepted);
    if (reply == nullptr) {
      // Nothing to answer, but a cancellation among such messages may have
      // stopped calls that wait in the queue. Run with their stopped context,
      // these end before any request goes out and answer exactly as a running
      // call that is cancelled, with no worker to wait for. After the serving
      // stop every queued call is stopped too: those are dropped.
      if (stop.stop_requested()) return ok();
      for (Protocol::ToolCall& cancelled : calls_.takeIf([](const auto& queued) { return queued.stopped(); })) {
        answerCall(std::move(cancelled));
      }
      return ok();
    }
    return replied(reply->Text.empty() && reply->Tail.empty() ? writer_.gather(reply->Head) : writer_.write(*reply));
  }

  Result<void> flushReplies() { return replied(writer_.flush()); }

  // A failed write of replies (or their encoding), as the reading loop tells it.
  static Result<void> replied(Result<void> written) {
    if (!written) return written.error().wrap("failed to write response: ");
    return ok();
  }

  Result<void> callTool(Protocol::ToolCall call) {
    Result<LinePieces> reply = protocol_.call(std::move(call));
    if (!reply) return reply.error();
    return writer_.write(*reply);
  }

  // callTool() for the workers and the cancelled queued calls, whose failed
  // writes are logged and do not end serving.
  void answerCall(Protocol::ToolCall call) {
    if (Result<void> written = callTool(std::move(call)); !written) {
      logLine("Error writing tool response: " + written.error().text());
    }
  }

  Error ended(const Error& error) {
    // A write given up because of the stop ends the loop as the stop does.
    if (writer_.gaveUp() && serving_.stop_requested()) return Error::canceled();
    logLine("Error handling message: " + error.text());
    return error;
  }

  // The top of a serving thread: a fault that escapes body is logged under
  // prefix, kept as the result of serve() if it is the first, and ends serving.
  template <class Body>
  void guard(std::string_view prefix, Body body) noexcept {
    try {
      body();
    } catch (...) {
      try {
        Error fault = caughtError(prefix);
        std::lock_guard lock(faultMutex_);
        if (!fault_) fault_ = std::move(fault);
      } catch (...) {
        // Not even the log line fits in memory: serving still ends, as a stop.
      }
      stopServing();
    }
  }

  void stopServing() noexcept {
    // The writer first: the callbacks of the serving stop may write (a held
    // listen's answer), and such a write must already know of the stop.
    writerStop_.request_stop();
    serving_.request_stop();
  }

  Protocol& protocol_;
  const int input_;
  std::stop_source writerStop_;  // fires just before serving_
  LineWriter writer_;
  std::stop_source serving_;  // fires with root, or on a fault of a serving thread
  WorkQueue<Protocol::ToolCall> calls_{kToolQueueCapacity};
  std::mutex faultMutex_;  // guards fault_
  std::optional<Error> fault_;
  // Last, so that root reaches the whole life of the server: the end of the
  // session writes answers too, and those must give up with the stop as well.
  std::stop_callback<std::function<void()>> linkRoot_;
};

}  // namespace

Result<void> serveProtocol(Protocol& protocol, int input, int output, std::stop_token root) {
  return StdioServer(protocol, input, output, std::move(root)).serve();
}

Result<void> serveStdio(const ServerInfo& info, const ToolRegistry& tools) {
  // A client that closes our output must not end the process unannounced:
  // the write fails instead, and is logged and handled as a failed write.
  ::signal(SIGPIPE, SIG_IGN);
  std::stop_source root;
  // Before any serving thread starts, so that they all inherit the blocked signals.
  Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::start(root);
  if (!watcher) return watcher.error();
  Protocol protocol(info, tools);
  Result<void> served = serveProtocol(protocol, STDIN_FILENO, STDOUT_FILENO, root.get_token());
  if (std::optional<Error> fault = (*watcher)->finish()) return *fault;
  return served;
}

}  // namespace quillory
