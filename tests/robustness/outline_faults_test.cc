// Faults of Outline, seen through the built binary: each tool call is answered
// by an error tool result whose text starts with the client's prefix for the
// step that failed, the server goes on answering, and the API key appears
// nowhere in what the program writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "http/stand_ins.h"
#include "update/update_files.h"

namespace quillory {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using namespace std::chrono_literals;

constexpr char kKey[] = "ol_api_R0bustn3ssK3yQx7v";
constexpr auto kGuard = 30s;  // bound on every read; a working program answers long before
const std::string kListPath = "/api/collections.list";
const std::string kListCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"outline_list_collections","arguments":{}}})";

// The tool result of one reply line: its text and error flag.
struct ToolReply {
  std::string Text;
  bool IsError = false;
};

ToolReply toolReply(const std::string& line) {
  Result<json::value> parsed = parseJSON(line);
  EXPECT_TRUE(parsed) << line;
  if (!parsed || !parsed->is_object()) return {};
  const json::object* result = parsed->as_object().if_contains("result")
                                   ? parsed->as_object().at("result").if_object()
                                   : nullptr;
  EXPECT_NE(result, nullptr) << line;
  if (result == nullptr) return {};
  ToolReply reply;
  if (const json::value* flag = result->if_contains("isError"); flag != nullptr && flag->is_bool()) {
    reply.IsError = flag->as_bool();
  }
  const json::array& content = result->at("content").as_array();
  if (!content.empty()) reply.Text = json::value_to<std::string>(content[0].at("text"));
  return reply;
}

class OutlineFaults : public ::testing::Test {
 protected:
  // Starts the program with Outline at url and the recognisable key; the
  // machine's proxy and trust-store settings are kept out.
  // A wrapper is a command line that runs its last word, the program.
  void start(const std::string& url, std::vector<std::string> wrapper = {}) {
    fakes::ChildOptions options;
    if (!wrapper.empty()) {
      wrapper.push_back(options.Program);
      options.Program = wrapper.front();
      options.Args.assign(wrapper.begin() + 1, wrapper.end());
    }
    options.Env = {{"OUTLINE_URL", url}, {"OUTLINE_API_KEY", kKey}};
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
      options.Unset.push_back(name);
    }
    child_ = std::make_unique<fakes::ChildProcess>(options);
  }

  // Sends line and returns the next reply line ("" when none came in time).
  std::string request(const std::string& line) {
    EXPECT_TRUE(child_->writeLine(line));
    return readReply();
  }

  std::string readReply() {
    std::optional<std::string> reply = child_->readLine(kGuard);
    EXPECT_TRUE(reply) << "no reply; stderr: " << child_->stderrText();
    if (!reply) return "";
    output_ += *reply + "\n";
    return *reply;
  }

  // The outline_list_collections call must fail with a text that starts with prefix.
  std::string failedListCall(const std::string& prefix) {
    ToolReply reply = toolReply(request(kListCall));
    EXPECT_TRUE(reply.IsError) << reply.Text;
    EXPECT_TRUE(reply.Text.starts_with(prefix)) << reply.Text;
    return reply.Text;
  }

  // Serving goes on after the fault; then the program ends cleanly, and
  // nothing it wrote carries the key.
  void TearDown() override {
    if (!child_) return;
    EXPECT_EQ(request(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"),
              R"({"jsonrpc":"2.0","id":"after","result":{}})");
    child_->closeStdin();
    output_ += child_->readRest(kGuard);
    EXPECT_EQ(child_->wait(kGuard), 0);
    const std::string errors = child_->stderrText();
    EXPECT_EQ(output_.find(kKey), std::string::npos) << output_.substr(0, 4096);
    EXPECT_EQ(errors.find(kKey), std::string::npos) << errors.substr(0, 4096);
    child_.reset();
  }

  std::unique_ptr<fakes::ChildProcess> child_;
  std::string output_;  // every line read from the program's standard output
};

TEST_F(OutlineFaults, ConnectionRefused) {
  const std::string url = "http://127.0.0.1:" + std::to_string(standins::refusedPort());
  start(url);
  failedListCall("error ejecutando petición: Post \"" + url + kListPath + "\": ");
}

TEST_F(OutlineFaults, ResetInTheMiddleOfTheBody) {
  standins::RawServer raw([](int fd, const std::string&) {
    // The head promises 64 MB; half of it comes, then the connection is reset.
    if (standins::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n") &&
        standins::writeAll(fd, std::string(32u << 20, ' '))) {
      standins::resetOnClose(fd);
    }
  });
  start(raw.url());
  failedListCall("error leyendo respuesta: Post \"" + raw.url() + kListPath + "\": ");
}

TEST_F(OutlineFaults, CancellationEndsACallThatOutlineNeverAnswers) {
  FakeServer outline;
  standins::HeldAnswer held;
  outline.answer("POST", "/api/documents.search", held.answer());
  start(outline.url());
  ASSERT_TRUE(child_->writeLine(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"outline_search","arguments":{"query":"q"}}})"));
  ASSERT_TRUE(outline.waitForRequests(1, kGuard));
  ASSERT_TRUE(child_->writeLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"));
  // The gate holds the answer for longer than this wait: a reply here came
  // from the cancellation.
  std::optional<std::string> line = child_->readLine(10s);
  ASSERT_TRUE(line) << "the cancelled call was not answered";
  output_ += *line + "\n";
  ToolReply reply = toolReply(*line);
  EXPECT_TRUE(reply.IsError);
  EXPECT_EQ(reply.Text, "error ejecutando petición: Post \"" + outline.url() + "/api/documents.search\": context canceled");
}

TEST_F(OutlineFaults, CertificateThatDoesNotVerify) {
  standins::TestCertificate cert = standins::makeSelfSignedCertificate();
  standins::TLSStandIn tls(cert);
  ASSERT_TRUE(tls.valid());
  start(tls.url());
  failedListCall("error ejecutando petición: Post \"" + tls.url() + kListPath + "\": SSL certificate problem");
}

TEST_F(OutlineFaults, RedirectLoopFailsAtTheEleventh) {
  FakeServer outline;
  outline.answer("POST", "/loop" + kListPath, FakeAnswer{307, "", "text/plain", {{"Location", "/loop" + kListPath}}});
  start(outline.url() + "/loop");
  EXPECT_EQ(failedListCall(""),
            "error ejecutando petición: Post \"" + outline.url() + "/loop" + kListPath + "\": stopped after 10 redirects");
  EXPECT_EQ(outline.requestCount(), 11u);
}

TEST_F(OutlineFaults, RedirectToAnotherSchemeIsRefused) {
  const struct {
    const char* Target;
    const char* Error;
  } kCases[] = {
      {"file:///etc/passwd", R"(error ejecutando petición: Post "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"gopher://127.0.0.1/x",
       R"(error ejecutando petición: Post "gopher://127.0.0.1/x": unsupported protocol scheme "gopher")"},
  };
  FakeServer outline;
  // The n-th call is sent to the n-th target.
  outline.handle("POST", kListPath, [&](const fakes::RecordedRequest&) {
    const std::size_t n = std::min(outline.requestCount(), std::size(kCases)) - 1;
    return FakeAnswer{302, "", "text/plain", {{"Location", kCases[n].Target}}};
  });
  start(outline.url());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Target);
    EXPECT_EQ(failedListCall(""), c.Error);
  }
  EXPECT_EQ(outline.requestCount(), std::size(kCases));
}

TEST_F(OutlineFaults, RedirectToAnotherHostDropsTheKey) {
  FakeServer outline;
  FakeServer elsewhere;
  // The same machine under another name is another host to the client.
  const std::string away = "http://localhost:" + std::to_string(elsewhere.port()) + kListPath;
  outline.answer("POST", kListPath, FakeAnswer{308, "", "text/plain", {{"Location", away}}});
  elsewhere.answer("POST", kListPath, FakeAnswer{401, fakes::outlineSample("collections.list.no-auth-header.401.json")});
  start(outline.url());
  EXPECT_EQ(failedListCall(""), "API error 401: authentication_required");
  ASSERT_EQ(outline.requestCount(), 1u);
  EXPECT_EQ(outline.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
  const std::vector<fakes::RecordedRequest> awayRequests = elsewhere.requests();
  ASSERT_EQ(awayRequests.size(), 1u);
  EXPECT_FALSE(awayRequests[0].hasHeader("Authorization"));
  for (const auto& [name, value] : awayRequests[0].Headers) {
    EXPECT_EQ(value.find(kKey), std::string::npos) << name;
  }
}

TEST_F(OutlineFaults, HundredMegabyteAnswerIsReadWhole) {
  // A real collections.list answer with a 100 MB member the record ignores.
  std::string body = fakes::outlineSample("collections.list.200.json");
  body.insert(body.find('{') + 1, "\"pad\":\"" + std::string(100u << 20, 'a') + "\",");
  FakeServer outline;
  outline.answer("POST", kListPath, FakeAnswer{200, body});
  start(outline.url());
  ToolReply reply = toolReply(request(kListCall));
  EXPECT_FALSE(reply.IsError) << reply.Text.substr(0, 300);
  EXPECT_TRUE(reply.Text.starts_with("- **")) << reply.Text.substr(0, 300);
}

TEST_F(OutlineFaults, AnswerNestedTooDeepFailsTheParse) {
  constexpr std::size_t kDepth = 100000;
  FakeServer outline;
  outline.answer("POST", kListPath,
                 FakeAnswer{200, "{\"data\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}"});
  start(outline.url());
  failedListCall("error parseando respuesta: ");
}

// A name server on 127.0.0.1:53 that reads every query and answers none.
class SilentNameServer {
 public:
  SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Whether a query came within timeout; the queries that came with it are read too.
  bool query(std::chrono::milliseconds timeout) {
    bool came = false;
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, came ? 20 : static_cast<int>(timeout.count())) == 1;) {
      char datagram[512];
      came = ::recv(fd_, datagram, sizeof datagram, 0) >= 0 || came;
    }
    return came;
  }

 private:
  int fd_;
  bool bound_ = false;
};

std::size_t threadsOf(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks), {}));
}

// libcurl's resolver thread outlives a call cancelled during its name lookup
// until the lookup ends by itself; many such calls must not pile threads up.
// The program runs with a name server that never answers, in a mount
// namespace of its own where /etc/resolv.conf names it.
TEST_F(OutlineFaults, CallsCancelledWhileTheNameIsLookedUpLeaveThreadsBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private mount namespace and port 53 on 127.0.0.1";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "unshare -m is not available here";
  SilentNameServer names;
  if (!names.bound()) GTEST_SKIP() << "UDP port 53 on 127.0.0.1 is taken";
  testing::TempDir dir;
  const std::string resolvConf = dir / "resolv.conf";
  // Each lookup lasts a minute at least, longer than the whole test.
  std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
  start("http://outline.quillory.test",
        {"/usr/bin/unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"", resolvConf});
  constexpr int kCalls = 150;
  // Once a call finds no lookup started, the program holds the later ones back: none need be waited for.
  bool holding = false;
  for (int id = 1; id <= kCalls; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(child_->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                  R"(,"method":"tools/call","params":{"name":"outline_list_collections"}})"));
    holding = !names.query(holding ? 0ms : 2s) || holding;
    ASSERT_TRUE(child_->writeLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                                  std::to_string(id) + "}}"));
    const std::string reply = readReply();
    ASSERT_EQ(
        reply,
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
            R"(,"result":{"content":[{"type":"text","text":"error ejecutando petición: Post \"http://outline.quillory.test/api/collections.list\": context canceled"}],"isError":true}})");
  }
  EXPECT_LT(threadsOf(child_->pid()), 100u);
}

}  // namespace
}  // namespace quillory
