// A host that gives the program a standard error it never reads: the log
// must not be able to stop serving, nor keep a stop from ending the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "http/stand_ins.h"
#include "serving/threads.h"

namespace quillory {
namespace {

using fakes::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kGuard = 10s;  // bound on every wait; the program is done long before

// A pipe whose buffer is already full and whose reading end nobody reads:
// every write to it waits. The writing end is open without close-on-exec at
// fd(), so that a child started now inherits it.
class FullPipe {
 public:
  FullPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_ = ends[0];
    const int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    while (::write(ends[1], "x", 1) > 0) {
    }
    // The child's writes must wait, as on any host's pipe.
    ::fcntl(ends[1], F_SETFL, flags);
    write_ = ::fcntl(ends[1], F_DUPFD, 50);
    ::close(ends[1]);
  }
  ~FullPipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  int fd() const { return write_; }
  // Lets the parent's copy go once the child holds its own.
  void closeWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// The program with its standard error on the full pipe.
fakes::ChildOptions withStuckStderr(const FullPipe& pipe, const std::string& outlineURL) {
  fakes::ChildOptions options = fakes::againstOutline(outlineURL, "k");
  options.Program = "/bin/bash";  // dash takes no descriptor above 9
  options.Args = {"-c", "exec \"$0\" 2>&" + std::to_string(pipe.fd()), QUILLORY_BINARY};
  return options;
}

std::string call(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}\n";
}

// The log line of a full call queue is written by the reading loop itself:
// while it waits on standard error nothing else is read or answered.
TEST(StuckStderr, AFullLogPipeDoesNotStopTheReadingLoop) {
  FullPipe pipe;
  ASSERT_GE(pipe.fd(), 0);
  auto gate = std::make_shared<fakes::Gate>();
  standins::StandIn outline;
  outline.answer("POST", "/api/documents.info",
                 fakes::FakeAnswer{.Body = R"({"data":{"id":"d1","title":"T","text":"x"}})", .WaitFor = gate});
  ChildProcess child(withStuckStderr(pipe, outline.url()));
  pipe.closeWriteEnd();
  // Every worker waits on Outline, then the queue fills up.
  int id = 1;
  for (; id <= static_cast<int>(kToolWorkers); ++id) {
    ASSERT_TRUE(child.write(call(id, "outline_get_document", R"({"id":"d1"})")));
  }
  ASSERT_TRUE(outline.waitForRequests(kToolWorkers, kGuard));
  for (std::size_t queued = 0; queued < kToolQueueCapacity; ++queued, ++id) {
    ASSERT_TRUE(child.write(call(id, "outline_get_document", R"({"id":"d1"})")));
  }
  // Run on the loop, and answered without a request; then a ping.
  ASSERT_TRUE(child.write(call(1000, "outline_get_document", "{}")));
  ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","id":1001,"method":"ping"})" "\n"));
  EXPECT_EQ(child.readLine(kGuard),
            R"({"jsonrpc":"2.0","id":1000,"result":{"content":[{"type":"text","text":"El parámetro id es requerido."}],"isError":true}})");
  EXPECT_EQ(child.readLine(kGuard), R"({"jsonrpc":"2.0","id":1001,"result":{}})");
  gate->open();
}

// A stop ends the process with its last line, or without it when standard
// error takes nothing; it never waits for the host to read.
TEST(StuckStderr, AStopEndsTheProcessWhileNobodyReadsItsLog) {
  const struct {
    const char* Name;
    bool CloseInput;  // end of input instead of SIGTERM
    int Status;
  } kCases[] = {
      {"SIGTERM", false, 1},
      {"end of input", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    FullPipe pipe;
    ASSERT_GE(pipe.fd(), 0);
    standins::StandIn outline;
    ChildProcess child(withStuckStderr(pipe, outline.url()));
    pipe.closeWriteEnd();
    // The program answers, so it is serving before the stop comes.
    ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"));
    ASSERT_EQ(child.readLine(kGuard), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    if (c.CloseInput) {
      child.closeStdin();
    } else {
      child.signal(SIGTERM);
    }
    EXPECT_EQ(child.wait(kGuard), c.Status) << "still running after the stop";
  }
}

}  // namespace
}  // namespace quillory
