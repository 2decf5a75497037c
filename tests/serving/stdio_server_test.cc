// The stdio transport over pipes, with the real protocol and a registry of
// test tools: framing, parse errors, the tool-call queue and its workers,
// cancellation of queued calls, faults in tools, writes from many threads,
// and every way serving ends.
#include "serving/stdio_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.h"
#include "serving/line_reader.h"
#include "serving/protocol.h"
#include "serving/signal_watcher.h"
#include "serving/test_pipe.h"
#include "serving/threads.h"

// Memory that runs out on demand: the next allocations of the thread that
// sets this fail as if memory were exhausted (operator new at the end).
namespace {
thread_local int tFailingAllocations = 0;
}  // namespace

namespace quillory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;  // generous: only reached when something is broken

std::string jsonText(const json::value& v) {
  Result<std::string> text = encodeJSON(v);
  return text ? *text : "<unencodable>";
}

// The tools the tests call, in the registry of the real Protocol:
//   slow       waits for release(), then answers "slow"
//   stoppable  waits for its stop token, then answers "stopped"
//   held       waits for its stop token and then for release(), then
//              answers "stopped": it keeps its worker after its stop
//   stopper    waits until its stop has run the hook given to onStop() on
//              the thread that stops it, then answers "stopped"
//   throw      throws std::runtime_error("boom")
//   big        answers arguments.size copies of arguments.fill
//   quick      answers "quick"
//   oom        answers nothing, and the next two allocations of its thread
//              fail: the first one building its reply, the second one in
//              what handles that failure
// Each remembers the thread it ran on under its "tag" argument.
class TestTools {
 public:
  TestTools() {
    for (const char* name : {"slow", "stoppable", "held", "stopper", "throw", "big", "quick", "oom"}) {
      const std::string tool = name;
      registry_.add({.Name = tool}, [this, tool](std::stop_token stop, const CallToolRequest& request) {
        return run(tool, stop, request);
      });
    }
  }

  const ToolRegistry& registry() const { return registry_; }

  void onStop(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopHook_ = std::move(hook);
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits until at least n tool calls are running at once.
  bool waitRunning(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return running_ >= n; });
  }

  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::map<std::string, std::thread::id> callThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callThreads_;
  }

 private:
  ToolResult run(const std::string& name, std::stop_token stop, const CallToolRequest& request) {
    if (name == "oom") {
      tFailingAllocations = 2;
      return {};
    }
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = stopHook_;
    }
    // In place before the call counts as running, so the test may stop it
    // then. The call waits for the hook itself, not for its stop: a callback
    // that has not started yet would go with the call.
    bool hookRan = false;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (name == "stopper") {
      onStop.emplace(stop, std::function<void()>([&] {
                       if (hook) hook();
                       std::lock_guard<std::mutex> lock(mutex_);
                       hookRan = true;
                       changed_.notify_all();
                     }));
    }

    std::unique_lock<std::mutex> lock(mutex_);
    callThreads_[stringArgument(request, "tag")] = std::this_thread::get_id();
    ++started_;
    ++running_;
    changed_.notify_all();
    if (name == "slow") {
      changed_.wait_for(lock, kWait, [&] { return released_; });
    } else if (name == "stoppable") {
      changed_.wait_for(lock, stop, kWait, [] { return false; });
    } else if (name == "held") {
      changed_.wait_for(lock, stop, kWait, [] { return false; });
      changed_.wait_for(lock, kWait, [&] { return released_; });
    } else if (name == "stopper") {
      changed_.wait_for(lock, kWait, [&] { return hookRan; });
    }
    --running_;
    changed_.notify_all();
    lock.unlock();

    if (name == "throw") throw std::runtime_error("boom");
    if (name == "big") {
      const auto size = static_cast<std::size_t>(request.Arguments->at("size").to_number<double>());
      return ToolResult::success(std::string(size, stringArgument(request, "fill")[0]));
    }
    if (name == "stoppable" || name == "held" || name == "stopper") return ToolResult::success(stop.stop_requested() ? "stopped" : "");
    return ToolResult::success(name);
  }

  ToolRegistry registry_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::function<void()> stopHook_;
  int started_ = 0;
  int running_ = 0;
  bool released_ = false;
  std::map<std::string, std::thread::id> callThreads_;
};

// Standard error redirected into a pipe for the life of the object. Reading
// happens on the test's thread, so a line logged before serve() returned is
// always seen by text() afterwards.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    read_ = fds[0];
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(read_);
  }

  std::string text() {
    drain();
    return text_;
  }
  bool waitFor(const std::string& part) {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      drain();
      if (text_.find(part) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{read_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }

 private:
  void drain() {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int read_ = -1;
  int saved_ = -1;
  std::string text_;
};

using testing::Pipe;

// serveProtocol() with a real Protocol over the test's tools, serving on its
// own thread, fed and read through pipes. Input and output descriptors may
// be replaced before start() to inject faults.
class Session {
 public:
  explicit Session(TestTools& tools) : tools_(tools), protocol_(ServerInfo{"quillory", "1"}, tools.registry()) {
    // A failed test leaves the output unread; writes to it must fail, not kill.
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Session() {
    // Whatever the test left behind must not keep serve() from returning.
    tools_.release();
    root_.request_stop();
    in_.closeWrite();
    out_.closeRead();  // writers blocked on a full pipe fail instead of waiting forever
    if (thread_.joinable()) thread_.join();
  }

  void start(int input = -1, int output = -1) {
    input_ = input >= 0 ? input : in_.Read;
    output_ = output >= 0 ? output : out_.Write;
    std::promise<Result<void>> promise;
    done_ = promise.get_future();
    thread_ = std::thread([this, promise = std::move(promise)]() mutable {
      promise.set_value(serveProtocol(protocol_, input_, output_, root_.get_token()));
    });
    loopThread_ = thread_.get_id();
  }

  // Whether the protocol's session is registered: from the start of serving to its end.
  bool registered() { return protocol_.sessionRegistered(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_.Write, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "input pipe closed";
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void sendLine(std::string_view line) { send(std::string(line) + "\n"); }
  void closeInput() { in_.closeWrite(); }
  void stop() { root_.request_stop(); }

  // The next output line without its newline; nothing on timeout.
  std::optional<std::string> readLine() {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_.Read, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_.Read, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // serve()'s result; nothing if it has not returned in time.
  std::optional<Result<void>> result() {
    if (done_.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    if (thread_.joinable()) thread_.join();
    if (!result_) result_ = done_.get();
    return result_;
  }
  bool finished() { return done_.wait_for(0s) == std::future_status::ready; }

  // Everything written after serve() returned (call after result()).
  std::string restOfOutput() {
    out_.closeWrite();
    std::string rest = std::move(buffer_);
    buffer_.clear();
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_.Read, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.append(chunk, static_cast<std::size_t>(n));
    }
    return rest;
  }

  std::thread::id loopThread() const { return loopThread_; }

  // How many bytes the output pipe can hold.
  std::size_t outputCapacity() { return static_cast<std::size_t>(fcntl(out_.Read, F_GETPIPE_SZ)); }
  // Waits until output was written that is not read yet. False on timeout.
  bool waitUnreadOutput() {
    const auto deadline = Clock::now() + kWait;
    for (int unread = 0; ioctl(out_.Read, FIONREAD, &unread) == 0 && unread == 0;) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  TestTools& tools_;
  Protocol protocol_;
  Pipe in_;
  Pipe out_;
  int input_ = -1;
  int output_ = -1;
  std::stop_source root_;
  std::thread thread_;
  std::thread::id loopThread_;
  std::future<Result<void>> done_;
  std::optional<Result<void>> result_;
  std::string buffer_;
};

// A call of the named test tool, tagged with the id's encoding unless a tag is given.
std::string toolCall(const json::value& id, const std::string& name, const std::string& tag = "") {
  return jsonText(json::object{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params", json::object{{"name", name}, {"arguments", {{"tag", tag.empty() ? jsonText(id) : tag}}}}}});
}

// The reply to a tool call whose text needs no escaping.
std::string toolReply(const std::string& id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}

std::string cancel(const std::string& requestID) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + requestID + "}}";
}

const std::string kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A subscriptions/listen request; one for the tool list is held until cancelled,
// any other is answered at once. Both are acknowledged by a notification.
std::string listen(const std::string& id, bool toolsListChanged) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"subscriptions/listen","params":{)" + kModernMeta +
         R"(,"notifications":{"toolsListChanged":)" + (toolsListChanged ? "true" : "false") + "}}}";
}

std::string ping(const json::value& id) {
  return jsonText(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}});
}

std::string pingReply(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

const char kParseError[] = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

json::value idOf(const std::string& line) {
  Result<json::value> v = parseJSON(line);
  if (!v || !v->is_object() || !v->as_object().contains("id")) return "<no id>";
  return v->as_object().at("id");
}

void expectSuccess(const std::optional<Result<void>>& result) {
  ASSERT_TRUE(result.has_value()) << "serve() did not return";
  EXPECT_TRUE(result->has_value()) << result->error().text();
}

// The whole lines of text; a test fails if text does not end with one.
std::multiset<std::string> linesOf(const std::string& text) {
  std::multiset<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.insert(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a newline";
  return lines;
}

// One session over the test tools, not started yet, with standard error
// captured for its whole life.
class StdioServer : public ::testing::Test {
 protected:
  // Closes the input; serve() must then end with success.
  void endInput() {
    session_.closeInput();
    expectSuccess(session_.result());
  }

  // Puts a slow call, ids 0 to kToolWorkers - 1, on every worker.
  void occupyWorkers() {
    std::string burst;
    for (std::size_t i = 0; i < kToolWorkers; ++i) burst += toolCall(static_cast<int64_t>(i), "slow") + "\n";
    session_.send(burst);
    ASSERT_TRUE(tools_.waitRunning(static_cast<int>(kToolWorkers)));
  }

  // Fills the workers and the queue; the next call must run on the reading loop.
  void fillWorkersAndQueue() {
    ASSERT_NO_FATAL_FAILURE(occupyWorkers());
    std::string burst;
    for (std::size_t i = 0; i < kToolQueueCapacity; ++i) {
      burst += toolCall(static_cast<int64_t>(kToolWorkers + i), "slow") + "\n";
    }
    session_.send(burst);
  }

  // The next n output lines; a test fails where one is missing.
  std::multiset<std::string> readLines(std::size_t n) {
    std::multiset<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<std::string> line = session_.readLine();
      if (!line) {
        ADD_FAILURE() << "line " << i << " missing";
        break;
      }
      lines.insert(*line);
    }
    return lines;
  }

  StderrCapture log_;
  TestTools tools_;
  Session session_{tools_};
};

// The encoded ids of replies.
std::multiset<std::string> idsOf(const std::multiset<std::string>& replies) {
  std::multiset<std::string> ids;
  for (const std::string& reply : replies) ids.insert(jsonText(idOf(reply)));
  return ids;
}

TEST_F(StdioServer, AnswersLinesThatAreNotJSONWithParseErrorsInOrder) {
  session_.start();
  session_.send("\n");
  session_.send("this is not json\n");
  session_.send("{\"jsonrpc\":\"2.0\",\n");  // a message split across lines is two bad lines
  session_.send("\"id\":9}\n");
  session_.send("\r\n");
  session_.send(ping(1) + "\r\n");  // the carriage return is JSON white space
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(session_.readLine(), kParseError);
  }
  EXPECT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(session_.registered());
  endInput();
  EXPECT_FALSE(session_.registered());
  EXPECT_EQ(session_.restOfOutput(), "");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StdioServer, ReadsLinesOfAnyLengthAndManyLinesPerRead) {
  session_.start();
  // Several buffers long, with a multi-byte character across a buffer boundary.
  std::string padding(3 * LineReader::kBufferSize + 4093, 'x');
  padding += "\xC3\xA9";
  const std::string longPing =
      jsonText(json::object{{"jsonrpc", "2.0"}, {"id", "long"}, {"method", "ping"}, {"params", {{"pad", padding}}}});
  session_.sendLine(longPing);
  session_.send(ping(1) + "\n" + ping(2) + "\n" + ping(3) + "\n");
  EXPECT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":"long","result":{}})");
  for (int id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
  }
  endInput();
}

TEST_F(StdioServer, DropsAnUnterminatedLastLine) {
  session_.start();
  session_.sendLine(ping(1));
  session_.send(ping(2));
  endInput();
  EXPECT_EQ(session_.restOfOutput(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StdioServer, AnswersPingBeforeASlowToolCallSentEarlier) {
  session_.start();
  session_.sendLine(toolCall(1, "slow"));
  session_.sendLine(ping(2));
  EXPECT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  tools_.release();
  EXPECT_EQ(session_.readLine(), toolReply("1", "slow"));
  endInput();
}

TEST_F(StdioServer, AnswersAFaultInAToolAsInternalErrorAndGoesOn) {
  const struct {
    const char* ID;  // as sent
    const char* Echoed;
  } kCases[] = {
      {"7", "7"}, {"7.0", "7"}, {"2.5", "2.5"}, {"1e21", "1e+21"}, {"\"abc\"", "\"abc\""},
  };
  session_.start();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ID);
    session_.sendLine(std::string(R"({"jsonrpc":"2.0","id":)") + c.ID +
                      R"(,"method":"tools/call","params":{"name":"throw"}})");
    EXPECT_EQ(session_.readLine(), std::string(R"({"jsonrpc":"2.0","id":)") + c.Echoed +
                                       R"(,"error":{"code":-32603,"message":"internal panic: boom"}})");
  }
  session_.sendLine(ping(8));
  EXPECT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  endInput();

  const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} panic recovered in stdio tool call worker: boom\n)");
  std::string log = log_.text();
  int lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), logLine), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, 5) << log;
}

TEST_F(StdioServer, RunsACallOnTheReadingLoopWhenTheQueueIsFull) {
  session_.start();
  ASSERT_NO_FATAL_FAILURE(fillWorkersAndQueue());
  const int last = static_cast<int>(kToolWorkers + kToolQueueCapacity);  // the 106th call
  session_.sendLine(toolCall(last, "slow"));

  // Five on the workers plus the one the reading loop took.
  ASSERT_TRUE(tools_.waitRunning(static_cast<int>(kToolWorkers) + 1));
  EXPECT_EQ(tools_.started(), static_cast<int>(kToolWorkers) + 1);
  std::map<std::string, std::thread::id> threads = tools_.callThreads();
  EXPECT_EQ(threads[std::to_string(last)], session_.loopThread());
  std::set<std::thread::id> workerThreads;
  for (const auto& [id, thread] : threads) {
    if (id != std::to_string(last)) workerThreads.insert(thread);
  }
  EXPECT_EQ(workerThreads.size(), kToolWorkers);
  EXPECT_EQ(workerThreads.count(session_.loopThread()), 0u);
  ASSERT_TRUE(std::regex_match(
      log_.text(),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\n)")))
      << log_.text();

  tools_.release();
  const std::multiset<std::string> ids = idsOf(readLines(last + 1));
  for (int i = 0; i <= last; ++i) EXPECT_EQ(ids.count(std::to_string(i)), 1u) << i;
  endInput();
  EXPECT_EQ(session_.restOfOutput(), "");
}

TEST_F(StdioServer, AnswersAFaultOnTheReadingLoopAsInternalErrorToo) {
  session_.start();
  ASSERT_NO_FATAL_FAILURE(fillWorkersAndQueue());
  session_.sendLine(toolCall("boom", "throw"));
  // Every worker still waits, so this reply can only come from the reading loop.
  EXPECT_EQ(session_.readLine(),
            R"({"jsonrpc":"2.0","id":"boom","error":{"code":-32603,"message":"internal panic: boom"}})");
  EXPECT_EQ(tools_.callThreads()["\"boom\""], session_.loopThread());
  session_.sendLine(ping("after"));
  EXPECT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":"after","result":{}})");
  tools_.release();
  for (std::size_t i = 0; i < kToolWorkers + kToolQueueCapacity; ++i) {
    ASSERT_TRUE(session_.readLine().has_value()) << "reply " << i << " missing";
  }
  endInput();
  const std::string log = log_.text();
  EXPECT_NE(log.find(" Tool call queue full, processing synchronously\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" panic recovered in stdio tool call worker: boom\n"), std::string::npos) << log;
}

TEST_F(StdioServer, AnswersACancelledQueuedCallAtOnceOnTheReadingLoop) {
  session_.start();
  ASSERT_NO_FATAL_FAILURE(occupyWorkers());
  session_.send(toolCall("q1", "quick") + "\n" + toolCall("q2", "stoppable") + "\n" + toolCall("q3", "quick") + "\n" +
                cancel(R"("q2")") + "\n");
  // Every worker is still busy: the answer comes from the reading loop, with
  // the call's context already stopped.
  EXPECT_EQ(session_.readLine(), toolReply(R"("q2")", "stopped"));
  EXPECT_EQ(tools_.callThreads()["\"q2\""], session_.loopThread());
  EXPECT_EQ(tools_.started(), static_cast<int>(kToolWorkers) + 1);

  tools_.release();
  EXPECT_EQ(idsOf(readLines(kToolWorkers + 2)),
            (std::multiset<std::string>{"0", "1", "2", "3", "4", "\"q1\"", "\"q3\""}));
  endInput();
  EXPECT_EQ(session_.restOfOutput(), "");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StdioServer, ACancellationReachesTheRunningAndTheQueuedCallsThatShareItsId) {
  session_.start();
  std::string burst;
  for (std::size_t i = 1; i < kToolWorkers; ++i) burst += toolCall(static_cast<int64_t>(i), "slow") + "\n";
  // The running call keeps its worker after its stop, so that no worker can
  // take the queued one before the reading loop answers it.
  session_.send(burst + toolCall(7, "held", "running") + "\n");
  ASSERT_TRUE(tools_.waitRunning(static_cast<int>(kToolWorkers)));
  // The same id again, as 7.0, waits in the queue; the cancellation names both.
  session_.send(
      R"({"jsonrpc":"2.0","id":7.0,"method":"tools/call","params":{"name":"stoppable","arguments":{"tag":"queued"}}})"
      "\n" +
      cancel("7") + "\n");
  EXPECT_EQ(session_.readLine(), toolReply("7", "stopped"));
  std::map<std::string, std::thread::id> threads = tools_.callThreads();
  EXPECT_EQ(threads["queued"], session_.loopThread());
  EXPECT_NE(threads["running"], session_.loopThread());

  tools_.release();
  std::multiset<std::string> expected{toolReply("7", "stopped")};
  for (std::size_t i = 1; i < kToolWorkers; ++i) expected.insert(toolReply(std::to_string(i), "slow"));
  EXPECT_EQ(readLines(kToolWorkers), expected);
  endInput();
  EXPECT_EQ(session_.restOfOutput(), "");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StdioServer, EndOfInputLetsRunningAndQueuedCallsFinish) {
  session_.start();
  for (int id = 1; id <= 3; ++id) session_.sendLine(toolCall(id, "slow"));
  ASSERT_TRUE(tools_.waitRunning(3));
  for (int id = 4; id <= 8; ++id) session_.sendLine(toolCall(id, "slow"));  // three of them wait in the queue
  session_.closeInput();
  // The calls still hold, so serving cannot be over.
  EXPECT_FALSE(session_.finished());
  EXPECT_TRUE(session_.registered());
  tools_.release();
  expectSuccess(session_.result());
  EXPECT_FALSE(session_.registered());

  EXPECT_EQ(idsOf(linesOf(session_.restOfOutput())),
            (std::multiset<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StdioServer, StopAbandonsAnIdleReadAndEndsCanceled) {
  session_.start();
  session_.send(ping(1));  // half a line, never finished
  session_.stop();
  std::optional<Result<void>> result = session_.result();
  ASSERT_TRUE(result.has_value()) << "serve() did not return after the stop";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "context canceled");
  EXPECT_TRUE(result->error().isCanceled());
  EXPECT_EQ(session_.restOfOutput(), "");
  EXPECT_EQ(log_.text(), "");
  EXPECT_FALSE(session_.registered());
}

TEST_F(StdioServer, StopReachesRunningCallsWhoseRepliesAreStillWritten) {
  session_.start();
  for (std::size_t id = 1; id <= kToolWorkers; ++id) session_.sendLine(toolCall(static_cast<int64_t>(id), "stoppable"));
  ASSERT_TRUE(tools_.waitRunning(static_cast<int>(kToolWorkers)));
  session_.sendLine(toolCall("queued-1", "quick"));
  session_.sendLine(toolCall("queued-2", "quick"));
  session_.sendLine(ping("sync"));
  ASSERT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":"sync","result":{}})");  // both calls are in the queue now
  session_.stop();
  std::optional<Result<void>> result = session_.result();
  ASSERT_TRUE(result.has_value()) << "serve() did not return after the stop";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "context canceled");

  // Each running call saw the stop and answered; the queued ones were never started.
  std::multiset<std::string> expected;
  for (std::size_t id = 1; id <= kToolWorkers; ++id) expected.insert(toolReply(std::to_string(id), "stopped"));
  EXPECT_EQ(linesOf(session_.restOfOutput()), expected);
  EXPECT_EQ(tools_.started(), static_cast<int>(kToolWorkers));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StdioServer, ReadErrorIsLoggedAndEndsServing) {
  int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  session_.start(directory);
  std::optional<Result<void>> result = session_.result();
  close(directory);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "read stdin: Is a directory");
  EXPECT_FALSE(result->error().isCanceled());
  EXPECT_TRUE(std::regex_match(
      log_.text(),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error reading input: read stdin: Is a directory\n)")))
      << log_.text();
  EXPECT_FALSE(session_.registered());
}

TEST_F(StdioServer, AFaultWhileHandlingALineIsLoggedAndEndsServingWithIt) {
  session_.start();
  ASSERT_NO_FATAL_FAILURE(occupyWorkers());
  session_.sendLine(ping(1));
  ASSERT_EQ(session_.readLine(), pingReply(1));
  // Queued, then cancelled: it runs on the reading loop, where memory runs out
  // as its reply is built and again as that is handled.
  session_.send(toolCall("oom", "oom") + "\n" + cancel(R"("oom")") + "\n" + ping(3) + "\n");
  ASSERT_TRUE(log_.waitFor("Error handling message: std::bad_alloc\n")) << log_.text();
  tools_.release();
  std::optional<Result<void>> result = session_.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "std::bad_alloc");
  EXPECT_FALSE(result->error().isCanceled());
  // The running calls still answer; nothing after the fault is read.
  std::multiset<std::string> expected;
  for (std::size_t i = 0; i < kToolWorkers; ++i) expected.insert(toolReply(std::to_string(i), "slow"));
  EXPECT_EQ(linesOf(session_.restOfOutput()), expected);
  EXPECT_TRUE(std::regex_match(
      log_.text(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error handling message: std::bad_alloc\n)")))
      << log_.text();
  EXPECT_FALSE(session_.registered());
}

TEST_F(StdioServer, FailedWriteOnTheReadingLoopEndsServing) {
  const struct {
    const char* Name;
    std::string Line;
    const char* Error;
  } kCases[] = {
      {"reply", ping(1), "failed to write response: write stdout: Bad file descriptor"},
      {"parse error", "nonsense", "write stdout: Bad file descriptor"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    StderrCapture stderrCapture;
    TestTools tools;
    Session session(tools);
    // A descriptor open for reading only makes every write fail.
    int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    session.start(-1, readOnly);
    session.sendLine(c.Line);
    session.sendLine(ping(2));  // never answered: serving has ended
    std::optional<Result<void>> result = session.result();
    close(readOnly);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text(), c.Error);
    EXPECT_EQ(stderrCapture.text().substr(20), std::string("Error handling message: ") + c.Error + "\n");
  }
}

TEST_F(StdioServer, FailedWritesOfWorkersAndNotifierAreLoggedAndServingGoesOn) {
  int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  session_.start(-1, readOnly);
  session_.sendLine(toolCall(1, "quick"));
  // Held, so the reading loop writes nothing; its acknowledgement is the notifier's.
  session_.sendLine(listen("5", true));
  EXPECT_TRUE(log_.waitFor("Error writing notification: write stdout: Bad file descriptor\n"));
  endInput();
  close(readOnly);
  const std::string log = log_.text();
  EXPECT_NE(log.find(" Error writing tool response: write stdout: Bad file descriptor\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error handling message"), std::string::npos) << log;
}

TEST_F(StdioServer, AStopEndsTheAnswerOfTheSessionsEndThatNobodyReads) {
  session_.start();
  // An id so long that its answer alone is more than the output pipe holds.
  const std::string id = R"(")" + std::string(session_.outputCapacity(), 'x') + R"(")";
  session_.sendLine(listen(id, true));
  std::optional<std::string> acknowledged = session_.readLine();
  ASSERT_TRUE(acknowledged.has_value());
  EXPECT_NE(acknowledged->find("notifications/subscriptions/acknowledged"), std::string::npos);
  // Input ends while the listen is held: the end of the session answers it,
  // and that write waits for a client that reads no more.
  session_.closeInput();
  ASSERT_TRUE(session_.waitUnreadOutput());
  session_.stop();
  expectSuccess(session_.result());
}

TEST_F(StdioServer, WritesNotificationsAndWhatTheSessionWriterIsGiven) {
  session_.start();
  // The acknowledgement comes from the notifier, the held answer through the
  // session's writer when it is cancelled, and the second one at the end.
  session_.sendLine(listen("5", true));
  EXPECT_EQ(
      session_.readLine(),
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":5},"notifications":{"toolsListChanged":true}}})");
  session_.sendLine(cancel("5"));
  const std::string answered =
      R"(,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quillory","version":"1"},"io.modelcontextprotocol/subscriptionId":)";
  EXPECT_EQ(session_.readLine(), R"({"jsonrpc":"2.0","id":5)" + answered + R"(5},"resultType":"complete"}})");
  session_.sendLine(listen(R"("six")", true));
  EXPECT_EQ(
      session_.readLine(),
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"six"},"notifications":{"toolsListChanged":true}}})");
  endInput();
  EXPECT_EQ(session_.restOfOutput(), R"({"jsonrpc":"2.0","id":"six")" + answered +
                                         R"("six"},"resultType":"complete"}})"
                                         "\n");
}

TEST_F(StdioServer, LinesOfConcurrentWritersNeverInterleave) {
  session_.start();
  // Replies far larger than a pipe's buffer, so every write is split into
  // pieces while other threads want to write too.
  constexpr int kCalls = 60;
  constexpr int64_t kSize = 200000;
  std::string burst;
  for (int i = 0; i < kCalls; ++i) {
    burst += jsonText(json::object{
        {"jsonrpc", "2.0"},
        {"id", i},
        {"method", "tools/call"},
        {"params", {{"name", "big"}, {"arguments", {{"size", kSize}, {"fill", std::string(1, char('a' + i % 26))}}}}}});
    burst += "\n";
    // append, not "x" + std::string: g++ 12 at -O3 reports a false -Wrestrict there.
    burst += ping(json::string(std::string("p").append(std::to_string(i)))) + "\n";
    // Answered at once on the reading loop, and acknowledged by the notifier.
    burst += listen(R"("l)" + std::to_string(i) + R"(")", false) + "\n";
  }
  session_.send(burst);  // small: only the replies are large
  int calls = 0, pings = 0, listens = 0, notifications = 0;
  std::set<int64_t> seen;
  for (int i = 0; i < 4 * kCalls; ++i) {
    std::optional<std::string> line = session_.readLine();
    ASSERT_TRUE(line.has_value()) << "line " << i << " missing";
    Result<json::value> v = parseJSON(*line);
    ASSERT_TRUE(v.has_value()) << "line " << i << " does not parse: " << line->substr(0, 200);
    const json::object& o = v->as_object();
    if (o.contains("method")) {
      ++notifications;
      continue;
    }
    if (o.at("id").is_string()) {
      ++(o.at("id").as_string().starts_with("p") ? pings : listens);
      continue;
    }
    const int64_t id = o.at("id").as_int64();
    seen.insert(id);
    ++calls;
    EXPECT_EQ(o.at("result").at("content").at(0).at("text").as_string(), std::string(kSize, char('a' + id % 26)));
  }
  EXPECT_EQ(calls, kCalls);
  EXPECT_EQ(pings, kCalls);
  EXPECT_EQ(listens, kCalls);
  EXPECT_EQ(notifications, kCalls);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
  endInput();
}

TEST(SignalWatcher, FirstSignalStopsLaterOnesAreSwallowed) {
  // This test's process gets the signals itself: it runs alone under ctest.
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable stopped;
  bool seen = false;
  std::stop_callback onStop(stop.get_token(), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    seen = true;
    stopped.notify_all();
  });
  {
    Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::start(stop);
    ASSERT_TRUE(watcher.has_value()) << watcher.error().text();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(stopped.wait_for(lock, kWait, [&] { return seen; }));
    }
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  }
  // With the watcher gone the signals stay blocked: still alive after one more.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_TRUE(stop.stop_requested());
}

TEST_F(StdioServer, AnswersAThousandPipelinedPingsInOrderAsWholeLines) {
  session_.start();
  std::string burst;
  for (int id = 1; id <= 1000; ++id) burst += ping(id) + "\n";
  session_.send(burst);  // both directions fit in the pipes' buffers
  for (int id = 1; id <= 1000; ++id) {
    SCOPED_TRACE(id);
    std::optional<std::string> line = session_.readLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, pingReply(id));
  }
  endInput();
  EXPECT_EQ(session_.restOfOutput(), "");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(StdioServer, AnswersAtOnceWhenNoWholeLineFollows) {
  session_.start();
  // The client waits for each answer while its input stays open.
  session_.sendLine(ping(1));
  EXPECT_EQ(session_.readLine(), pingReply(1));
  // The start of the next line is already read: the reply before it must not wait for its end.
  const std::string second = ping(3);
  session_.send(ping(2) + "\n" + second.substr(0, 10));
  EXPECT_EQ(session_.readLine(), pingReply(2));
  session_.sendLine(second.substr(10));
  EXPECT_EQ(session_.readLine(), pingReply(3));
  endInput();
}

TEST_F(StdioServer, RepliesGatheredBeforeAToolCallComeBeforeItsReply) {
  session_.start();
  session_.send(ping(1) + "\n" + ping(2) + "\n" + toolCall(3, "quick") + "\n" + ping(4) + "\n");
  EXPECT_EQ(session_.readLine(), pingReply(1));
  EXPECT_EQ(session_.readLine(), pingReply(2));
  std::set<std::string> rest;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> line = session_.readLine();
    ASSERT_TRUE(line.has_value());
    rest.insert(*line);
  }
  EXPECT_EQ(rest, (std::set<std::string>{toolReply("3", "quick"), pingReply(4)}));
  endInput();
}

TEST_F(StdioServer, AStopWhileRepliesAreGatheredStillWritesThem) {
  // The cancellation of the running call stops serving on the reading loop.
  tools_.onStop([this] { session_.stop(); });
  session_.start();
  session_.sendLine(toolCall("s", "stopper"));
  ASSERT_TRUE(tools_.waitRunning(1));
  // One write under the pipe's atomic size: the loop holds all four lines at once.
  session_.send(ping(1) + "\n" + ping(2) + "\n" + cancel(R"("s")") + "\n" + ping(4) + "\n");
  std::optional<Result<void>> result = session_.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().isCanceled());
  // The running call still answers, after the replies that were held back.
  EXPECT_EQ(session_.restOfOutput(), pingReply(1) + "\n" + pingReply(2) + "\n" + toolReply(R"("s")", "stopped") + "\n");
  EXPECT_EQ(log_.text(), "");
}

}  // namespace
}  // namespace quillory

void* operator new(std::size_t size) {
  if (tFailingAllocations > 0) {
    --tFailingAllocations;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

// The replacements above allocate with malloc, so these free; GCC cannot see
// that they pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
