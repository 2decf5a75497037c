// build/demo/quillory_sample_outline as a user runs it: its options, the two
// lines it prints for a host's configuration, and its log of requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.h"

namespace quillory {
namespace {

using fakes::ChildOptions;
using fakes::ChildProcess;

// Options for running the sample program, whose path comes from the macro QUILLORY_SAMPLE_OUTLINE.
ChildOptions sampleWith(std::vector<std::string> args) {
  ChildOptions options;
  options.Program = QUILLORY_SAMPLE_OUTLINE;
  options.Args = std::move(args);
  return options;
}

// A socket listening on a loopback port the kernel picked; closed with it.
struct Listener {
  // The port in address stays zero, which makes bind pick a free one; getsockname then writes the
  // chosen port back into address. If a step fails, the test is marked as failed but goes on.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port = ntohs(address.sin_port);
  }
  // Closing the socket gives the port back, which is what lets freePort hand out a number that
  // another process can bind.
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// A port that was free a moment ago.
int freePort() { return Listener().port; }

TEST(SampleOutline, HelpDescribesTheOptions) {
  ChildProcess child(sampleWith({"--help"}));
  const std::string out = child.readRest();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(out.starts_with("usage: ")) << out;
  EXPECT_NE(out.find("--port N"), std::string::npos) << out;
  EXPECT_EQ(child.stderrText(), "");
}

TEST(SampleOutline, RefusesArgumentsItDoesNotKnow) {
  // Covers a stray positional argument, a missing value, the numbers just outside 1 to 65535, text
  // that is no number or only begins as one, and an unknown short option. All end with status 2
  // and a message on standard error, with nothing on standard output.
  const std::vector<std::vector<std::string>> kCases = {
      {"ol_api_mine"}, {"--port"}, {"--port", "0"}, {"--port", "65536"}, {"--port", "x"}, {"--port=80a"}, {"-p", "1"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    ChildProcess child(sampleWith(args));
    EXPECT_EQ(child.readRest(), "");
    EXPECT_EQ(child.wait(), 2);
    EXPECT_TRUE(child.stderrText().starts_with("sample outline: ")) << child.stderrText();
  }
}

TEST(SampleOutline, ServesOnTheGivenPortAndLogsEveryRequest) {
  // Both spellings of the option go through the whole run, each with a child of its own.
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "--port N" : "--port=N");
    // Another test may take the free port first; then the next one is tried.
    std::unique_ptr<ChildProcess> started;
    int port = 0;
    std::optional<std::string> first;
    // A child that cannot bind ends without printing a line, so first stays empty and the next
    // round replaces it with a child on a new port. After five failures the comparison of first
    // below reports it, as an empty optional equals no string.
    for (int attempt = 0; attempt < 5 && !first; ++attempt) {
      port = freePort();
      const std::string number = std::to_string(port);
      started = std::make_unique<ChildProcess>(sampleWith(separate ? std::vector<std::string>{"--port", number}
                                                                   : std::vector<std::string>{"--port=" + number}));
      first = started->readLine();
    }
    ChildProcess& child = *started;
    const std::string number = std::to_string(port);
    EXPECT_EQ(first, "OUTLINE_URL=http://127.0.0.1:" + number);
    EXPECT_EQ(child.readLine(), "OUTLINE_API_KEY=ol_api_sample");

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    // The same key that the program has just printed as OUTLINE_API_KEY.
    const httplib::Headers key = {{"Authorization", "Bearer ol_api_sample"}};
    auto listed = client.Post("/api/collections.list", key, "{}", "application/json");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    auto unknown = client.Post("/api/documents.nonexistent", key, "{}", "application/json");
    // This and the check after the next request only prove that an answer came; the statuses, 404
    // for the unknown method and 401 without a key, are checked through the log.
    ASSERT_TRUE(unknown);
    auto anonymous = client.Post("/api/documents.info", "{}", "application/json");
    ASSERT_TRUE(anonymous);

    // Each line is written once its answer has gone out, so two requests in
    // a row may be logged in either order.
    std::string log = child.stderrText();
    // Waits for four lines, the start message and one for each of the three requests, for about
    // ten seconds at most.
    for (int i = 0; i < 1000 && std::count(log.begin(), log.end(), '\n') < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = child.stderrText();
    }
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("sample outline: .*Ctrl-C.*"))) << log;
    std::vector<std::string> requests;
    // Starts at 1 to skip the start message. The pattern takes off the time of day, which differs
    // from run to run, and keeps method, path and status.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(R"(\d{2}:\d{2}:\d{2} (.*))"))) << lines[i];
      requests.push_back(m[1]);
    }
    // Sorting makes the comparison independent of the order in which the lines were logged.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"POST /api/collections.list 200", "POST /api/documents.info 401",
                                                  "POST /api/documents.nonexistent 404"}));

    // SIGTERM is the normal way to stop the program, so it ends with status 0.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(SampleOutline, APortInUseIsRefused) {
  // Must live until the child has ended: it holds the port that the child is told to use.
  Listener taken;
  ChildProcess child(sampleWith({"--port", std::to_string(taken.port)}));
  // The configuration lines stay unprinted when the bind fails, so a host is never given an
  // address that this child does not serve. The status is 1 here, against 2 for bad arguments.
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderrText(),
            "sample outline: cannot bind 127.0.0.1:" + std::to_string(taken.port) + " (is it in use?)\n");
}

}  // namespace
}  // namespace quillory
