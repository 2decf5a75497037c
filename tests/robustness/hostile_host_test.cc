// A host that misbehaves, seen through the built program: it closes the
// program's output while calls are in flight, stops reading it and then asks
// the program to stop, starts it with a standard stream closed or with too
// little memory to run. Each time the program says what happened on standard
// error and ends with a status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "http/stand_ins.h"

namespace quillory {
namespace {

using fakes::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kGuard = 10s;  // bound on every wait; the program is done long before
const std::string kTimestamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string call(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}\n";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits until standard error holds part count times; false on timeout.
bool waitForStderr(ChildProcess& child, const std::string& part, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (occurrences(child.stderrText(), part) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HostileHost, OutputClosedWhileCallsRunIsAFailedWriteForEachReply) {
  const std::string kToolLine = "Error writing tool response: write stdout: Broken pipe\n";
  const struct {
    const char* Name;
    bool EndInput;  // then end of input; otherwise a ping, answered on the reading loop
    int Status;
    std::string Tail;  // after the three lines of the workers
  } kCases[] = {
      {"then end of input", true, 0, ""},
      {"then a request answered by the reading loop", false, 1,
       kTimestamp + "Error handling message: failed to write response: write stdout: Broken pipe\n"
                    "Error: failed to write response: write stdout: Broken pipe\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    auto gate = std::make_shared<fakes::Gate>();
    standins::StandIn outline;
    outline.answer("POST", "/api/documents.search",
                   fakes::FakeAnswer{.Body = fakes::outlineSample("documents.search.match.200.json"), .WaitFor = gate});
    ChildProcess child(fakes::againstOutline(outline.url(), "k"));
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(child.write(call(id, "outline_search", R"({"query":"q"})")));
    ASSERT_TRUE(outline.waitForRequests(3, kGuard));
    child.closeStdout();
    gate->open();
    ASSERT_TRUE(waitForStderr(child, kToolLine, 3)) << child.stderrText();
    if (c.EndInput) {
      child.closeStdin();
    } else {
      ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n"));
    }
    EXPECT_EQ(child.wait(kGuard), c.Status);
    const std::string toolLine = kTimestamp + kToolLine;
    EXPECT_TRUE(std::regex_match(child.stderrText(), std::regex(toolLine + toolLine + toolLine + c.Tail)))
        << child.stderrText();
  }
}

TEST(HostileHost, AStopEndsTheProcessWhileNobodyReadsItsOutput) {
  const std::string kDocument =
      R"({"data":{"id":"d1","title":"Big","text":")" + std::string(20u << 20, 'a') + R"("}})";
  std::string blankLines(20000, '\n');  // each one a parse-error reply of the reading loop
  // A held request is answered by the stop itself.
  const std::string listenFirst =
      R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}},)"
      R"("notifications":{"toolsListChanged":true}}})" "\n" + blankLines;
  std::string documentCalls;
  for (int id = 1; id <= 5; ++id) documentCalls += call(id, "outline_get_document", R"({"id":"d1"})");
  // A worker's reply that could not be written is logged; the reading loop's
  // end as the stop.
  const std::string workerLog = "(" + kTimestamp + "Error writing tool response: write stdout: context canceled\n)+";
  const struct {
    const char* Name;
    const std::string& Input;
    std::string Log;  // before the stop's last line
  } kCases[] = {
      {"20 MB replies of the workers", documentCalls, workerLog},
      {"replies of the reading loop", blankLines, ""},
      {"a held listen and replies of the reading loop", listenFirst,
       "(" + kTimestamp + "Error writing notification: write stdout: context canceled\n)?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    standins::StandIn outline;
    outline.answer("POST", "/api/documents.info", fakes::FakeAnswer{.Body = kDocument});
    ChildProcess child(fakes::againstOutline(outline.url(), "k"));
    ASSERT_TRUE(child.write(c.Input));
    // Nobody reads: once the pipe is full, the program's writes wait.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (child.unreadOutput() < 60000) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the output never filled up";
      std::this_thread::sleep_for(5ms);
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(kGuard), 1) << "still running after the stop";
    EXPECT_TRUE(std::regex_match(child.stderrText(), std::regex(c.Log + "Error: context canceled\n")))
        << child.stderrText();
  }
}

// What descriptor fd of process pid is, as /proc names it; "" when it has none.
std::string descriptor(pid_t pid, int fd) {
  std::error_code error;
  const auto target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? std::string() : target.string();
}

// Waits until process pid holds a signal descriptor: its signal watcher is
// up. False on timeout.
bool waitForSignalWatcher(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path(), unreadable).string() == "anon_inode:[signalfd]") return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(HostileHost, AStandardStreamClosedAtTheStartNeverBecomesADescriptorOfTheProgram) {
  const struct {
    const char* Name;
    const char* Redirect;  // as the shell that starts the program writes it
  } kCases[] = {
      {"input closed", "<&-"},
      {"output closed", ">&-"},
      {"standard error closed", "2>&-"},
  };
  for (const auto& c : kCases) {
    // The fault showed in a few starts out of a dozen.
    for (int start = 0; start < 12; ++start) {
      SCOPED_TRACE(std::string(c.Name) + ", start " + std::to_string(start));
      fakes::ChildOptions options;
      options.Program = "/bin/sh";
      options.Args = {"-c", std::string("exec \"$0\" ") + c.Redirect, QUILLORY_BINARY};
      ChildProcess child(options);
      if (std::string_view(c.Redirect) == "<&-") {
        // Input on /dev/null ends at once.
        EXPECT_EQ(child.wait(kGuard), 0) << "still running with its input closed";
        EXPECT_EQ(child.readRest(), "");
        EXPECT_EQ(child.stderrText(), "");
        continue;
      }
      ASSERT_TRUE(waitForSignalWatcher(child.pid()));
      for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(descriptor(child.pid(), fd).find("anon_inode"), std::string::npos);
      // Every other start ends by its input, the others by the stop.
      const bool byStop = start % 2 == 1;
      if (byStop) {
        child.signal(SIGTERM);
      } else {
        child.closeStdin();
      }
      EXPECT_EQ(child.wait(kGuard), byStop ? 1 : 0) << "still running after the " << (byStop ? "stop" : "input's end");
    }
  }
}

TEST(HostileHost, TooLittleMemoryEndsTheProcessWithAnErrorLine) {
  if (fakes::kSanitizedBuild) GTEST_SKIP() << "a sanitized program cannot run under an address-space limit";
  const auto nothing = [](ChildProcess&) {};
  // The line never ends: it only grows until it no longer fits.
  const auto endlessLine = [](ChildProcess& child) {
    const std::string chunk(1u << 20, 'x');
    for (int i = 0; i < 1024 && child.write(chunk); ++i) {
    }
  };
  const struct {
    const char* Name;
    std::vector<std::pair<int, unsigned long>> Limits;
    std::function<void(ChildProcess&)> Feed;
    std::string Log;  // the log line's message, before the "Error: " line
    std::string Text;  // the error's text
  } kCases[] = {
      // Every thread's stack is as large as the stack limit: the program
      // starts, and fails to start its serving threads.
      {"a serving thread cannot start", {{RLIMIT_STACK, 2ul << 30}, {RLIMIT_AS, 5ul << 30}}, nothing,
       "fault in main: ", "Resource temporarily unavailable"},
      {"an input line outgrows the memory", {{RLIMIT_AS, 512ul << 20}}, endlessLine, "Error reading input: ",
       "std::bad_alloc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    fakes::ChildOptions options;
    options.Limits = c.Limits;
    ChildProcess child(options);
    c.Feed(child);
    EXPECT_EQ(child.wait(kGuard), 1);
    EXPECT_EQ(child.readRest(), "");
    EXPECT_TRUE(std::regex_match(child.stderrText(),
                                 std::regex(kTimestamp + c.Log + c.Text + "\nError: " + c.Text + "\n")))
        << child.stderrText();
  }
}

}  // namespace
}  // namespace quillory
