// Faults of Outline, seen through the built binary: each tool call is answered
// by an error tool result whose text starts with the client's prefix for the
// step that failed, the server goes on answering, and the API key appears
// nowhere in what the program writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "http/stand_ins.h"

namespace quillory {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using fakes::Gate;
using namespace std::chrono_literals;

constexpr char kKey[] = "ol_api_R0bustn3ssK3yQx7v";
constexpr auto kGuard = 30s;  // bound on every read; a working program answers long before
const std::string kListPath = "/api/collections.list";
const std::string kListCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"outline_list_collections","arguments":{}}})";

struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->open(); }
};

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
  void start(const std::string& url) {
    fakes::ChildOptions options;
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
  auto gate = std::make_shared<Gate>();
  outline.answer("POST", "/api/documents.search", FakeAnswer{200, "{}", "application/json", {}, gate});
  GateOpener opener{gate};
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

}  // namespace
}  // namespace quillory
