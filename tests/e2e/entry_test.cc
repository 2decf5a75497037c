// The built program as its users meet it: dispatch on the first argument,
// serving over pipes, and the ways an idle server ends (end of input, SIGTERM
// and SIGINT).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "fakes/child_process.h"

namespace quillory {
namespace {

using fakes::ChildOptions;
using fakes::ChildProcess;

const char kPingReply[] = R"({"jsonrpc":"2.0","id":1,"result":{}})";
const char kParseError[] = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

ChildOptions withArgs(std::vector<std::string> args) {
  ChildOptions options;
  options.Args = std::move(args);
  return options;
}

// Serving has begun (the signal watcher is in place) once a ping is answered.
void expectServing(ChildProcess& child) {
  ASSERT_TRUE(child.writeLine(ping(1)));
  ASSERT_EQ(child.readLine(), kPingReply);
}

std::string describe(const std::vector<std::string>& args) {
  std::string text = "args:";
  for (const std::string& a : args) text += " [" + a + "]";
  return text;
}

TEST(Entry, VersionPrintsTheVersionWhateverFollows) {
  const std::vector<std::vector<std::string>> kCases = {
      {"version"},
      {"version", "extra"},
      {"version", "update", "--help"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(describe(args));
    ChildProcess child(withArgs(args));
    EXPECT_EQ(child.readRest(), std::string(settings::Version) + "\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderrText(), "");
  }
}

TEST(Entry, EveryOtherFirstArgumentServesAndWaitsSilently) {
  const std::vector<std::vector<std::string>> kCases = {
      {},     {""},     {"Version"}, {"VERSION"}, {"--version"},   {"-version"},
      {"-v"}, {"help"}, {"--help"},  {"Update"},  {"", "version"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(describe(args));
    {
      // Input closed at once: nothing on either stream, status 0.
      ChildProcess child(withArgs(args));
      child.closeStdin();
      EXPECT_EQ(child.readRest(), "");
      EXPECT_EQ(child.wait(), 0);
      EXPECT_EQ(child.stderrText(), "");
    }
    {
      // Nothing is written before the client speaks: the first line out is the answer.
      ChildProcess child(withArgs(args));
      expectServing(child);
      child.closeStdin();
      EXPECT_EQ(child.readRest(), "");
      EXPECT_EQ(child.wait(), 0);
      EXPECT_EQ(child.stderrText(), "");
    }
  }
}

TEST(Serving, AnswersBadLinesWithParseErrorsThenGoesOn) {
  ChildProcess child;
  ASSERT_TRUE(child.write("\n"));
  ASSERT_TRUE(child.write("not json\n"));
  ASSERT_TRUE(child.writeLine(ping(1)));
  EXPECT_EQ(child.readLine(), kParseError);
  EXPECT_EQ(child.readLine(), kParseError);
  EXPECT_EQ(child.readLine(), kPingReply);
  child.closeStdin();
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(Serving, IgnoresAFinalRequestWithoutNewline) {
  ChildProcess child;
  ASSERT_TRUE(child.writeLine(ping(1)));
  ASSERT_TRUE(child.write(ping(2)));
  child.closeStdin();
  EXPECT_EQ(child.readRest(), std::string(kPingReply) + "\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(Serving, SignalWhileIdleEndsWithContextCanceled) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ChildProcess child;
    expectServing(child);
    child.signal(signal);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.readRest(), "");
    EXPECT_EQ(child.stderrText(), "Error: context canceled\n");
  }
}

TEST(Serving, FurtherSignalsDuringTheStopDoNotEndTheProcessEarly) {
  ChildProcess child;
  expectServing(child);
  // Blank lines make the server write far more than the output pipe holds, so
  // it stays blocked in a write, mid-stop, until this test reads again.
  ASSERT_TRUE(child.write(std::string(20000, '\n')));
  child.signal(SIGINT);
  child.signal(SIGTERM);
  child.signal(SIGINT);
  std::string rest = child.readRest();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderrText(), "Error: context canceled\n");
  // Whatever was written before the stop took hold is whole parse-error lines.
  const std::string line = std::string(kParseError) + "\n";
  ASSERT_EQ(rest.size() % line.size(), 0u);
  for (std::size_t at = 0; at < rest.size(); at += line.size()) {
    ASSERT_EQ(rest.compare(at, line.size(), line), 0) << "at byte " << at;
  }
}

TEST(Serving, AHeldSubscriptionDoesNotStopReadingAndIsAnsweredAtTheEnd) {
  const std::string listen =
      R"({"jsonrpc":"2.0","id":5,"method":"subscriptions/listen","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}},)"
      R"("notifications":{"toolsListChanged":true}}})";
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "stopped by SIGTERM" : "input closed");
    ChildProcess child;
    ASSERT_TRUE(child.writeLine(listen));
    ASSERT_TRUE(child.writeLine(ping(1)));
    // The acknowledgement travels on its own writer: before or after the ping's answer.
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> line = child.readLine();
      ASSERT_TRUE(line.has_value()) << "line " << i << " missing";
      lines.push_back(*line);
    }
    EXPECT_TRUE(lines[0] == kPingReply || lines[1] == kPingReply) << lines[0] << "\n" << lines[1];
    if (bySignal) {
      child.signal(SIGTERM);
    } else {
      child.closeStdin();
    }
    std::optional<std::string> answer = child.readLine();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind(R"({"jsonrpc":"2.0","id":5,"result":)", 0), 0u) << *answer;
    EXPECT_EQ(child.readRest(), "");
    EXPECT_EQ(child.wait(), bySignal ? 1 : 0);
    EXPECT_EQ(child.stderrText(), bySignal ? "Error: context canceled\n" : "");
  }
}

// Reads fd until it holds a line feed or ends; what came by then.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Exit status of pid, or -1 after timeout (the child is then killed).
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Serving, OnATerminalSaysWhatItIsAndCtrlDEndsIt) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only standard input is the terminal; the other two stay pipes to read exactly.
    ::dup2(terminal, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execl(QUILLORY_BINARY, QUILLORY_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(terminal);
  ::close(out[1]);
  ::close(err[1]);

  const std::string line = readLine(err[0], std::chrono::seconds(10));
  const std::string prefix = line.substr(0, std::min<std::size_t>(line.size(), 20));
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << line;
  EXPECT_EQ(line.substr(prefix.size()),
            "quillory " + std::string(settings::Version) +
                ": servidor MCP en la entrada y salida estándar; lo arranca un cliente MCP. Ctrl-D termina.\n");

  ASSERT_EQ(::write(master, "\x04", 1), 1);  // Ctrl-D: the end of input on a terminal
  EXPECT_EQ(waitFor(pid, std::chrono::seconds(10)), 0);
  EXPECT_EQ(readLine(out[0], std::chrono::seconds(1)), "");
  EXPECT_EQ(readLine(err[0], std::chrono::seconds(1)), "");
  ::close(master);
  ::close(out[0]);
  ::close(err[0]);
}

TEST(Serving, AReadErrorIsLoggedAndEndsWithStatusOne) {
  ChildOptions options;
  options.Program = "/bin/bash";
  options.Args = {"-c", std::string("exec '") + QUILLORY_BINARY + "' < /"};  // a directory cannot be read
  ChildProcess child(options);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.readRest(), "");
  EXPECT_TRUE(std::regex_match(
      child.stderrText(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error reading input: .+\nError: .+\n)")))
      << child.stderrText();
}

TEST(Serving, AClosedOutputIsAFailedWriteThatIsLoggedAndEndsWithStatusOne) {
  // The reader of the output closes its end and says so on stderr; the shell
  // then reports how the server ended.
  ChildOptions options;
  options.Program = "/bin/bash";
  options.Args = {"-c", std::string("'") + QUILLORY_BINARY +
                            "' | { exec 0<&-; echo closed >&2; }; echo \"status ${PIPESTATUS[0]}\" >&2"};
  ChildProcess child(options);
  for (int i = 0; i < 1000 && child.stderrText().find("closed\n") == std::string::npos; ++i) {
    ASSERT_FALSE(child.wait(std::chrono::milliseconds(10)).has_value()) << child.stderrText();
  }
  ASSERT_EQ(child.stderrText(), "closed\n");
  ASSERT_TRUE(child.writeLine(ping(1)));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(std::regex_match(
      child.stderrText(),
      std::regex(R"(closed\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error handling message: failed to write response: )"
                 R"(write stdout: Broken pipe\nError: failed to write response: write stdout: Broken pipe\nstatus 1\n)")))
      << child.stderrText();
}

}  // namespace
}  // namespace quillory
