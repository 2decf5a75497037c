// The key and a password in OUTLINE_URL, seen through the built binary: an
// address is shown with its password as "***" whether it parses or not, and
// a redirect that leaves the first request's scheme, host or port gets no
// key.
#include <gtest/gtest.h>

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
using namespace std::chrono_literals;

constexpr char kKey[] = "ol_api_S3cr3tsK3yZq9w";
constexpr auto kGuard = 30s;  // bound on every read; a working program answers long before
const std::string kListCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"outline_list_collections","arguments":{}}})";

struct ProgramRun {
  std::string Text;    // the tool result's text
  std::string Output;  // all of standard output
  std::string Errors;  // all of standard error
};

// One outline_list_collections call by a program whose Outline is at url,
// then the end of its input.
ProgramRun listCollections(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
  fakes::ChildOptions options;
  options.Env = {{"OUTLINE_URL", url}, {"OUTLINE_API_KEY", kKey}};
  for (const auto& [name, value] : extraEnv) options.Env[name] = value;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
    if (!options.Env.contains(name)) options.Unset.push_back(name);
  }
  fakes::ChildProcess child(options);
  EXPECT_TRUE(child.writeLine(kListCall));
  ProgramRun run;
  std::optional<std::string> line = child.readLine(kGuard);
  EXPECT_TRUE(line) << "no reply; stderr: " << child.stderrText();
  run.Output = line.value_or("") + "\n";
  child.closeStdin();
  run.Output += child.readRest(kGuard);
  EXPECT_EQ(child.wait(kGuard), 0);
  run.Errors = child.stderrText();
  Result<json::value> reply = parseJSON(line.value_or(""));
  if (reply && reply->is_object() && reply->as_object().contains("result")) {
    const json::object& result = reply->as_object().at("result").as_object();
    EXPECT_TRUE(result.contains("isError")) << *line;
    run.Text = json::value_to<std::string>(result.at("content").as_array().at(0).at("text"));
  } else {
    ADD_FAILURE() << "not a tool result: " << line.value_or("");
  }
  return run;
}

TEST(Secrets, APasswordInTheAddressIsShownAsStarsWhetherItParsesOrNot) {
  const std::string refused = std::to_string(standins::refusedPort());
  const struct {
    std::string URL;
    std::string Password;
    // Whole text, or its beginning when it ends in "...": what follows the
    // address there is libcurl's own wording, which differs between its versions.
    std::string Text;
  } kCases[] = {
      {"http://user:hunter2@127.0.0.1:99999/", "hunter2",
       R"(error creando petición: parse "http://user:***@127.0.0.1:99999/api/collections.list": ...)"},
      {"http://user:hunter2@exa mple.com/", "hunter2",
       R"(error creando petición: parse "http://user:***@exa mple.com/api/collections.list": ...)"},
      {"http://user:hunter2@127.0.0.1:1/a b", "hunter2",
       R"(error creando petición: parse "http://user:***@127.0.0.1:1/a b/api/collections.list": ...)"},
      {"http://user:hunter2@[::1/", "hunter2",
       R"(error creando petición: parse "http://user:***@[::1/api/collections.list": ...)"},
      {"http://user:hun ter2@127.0.0.1:1/", "hun ter2",
       R"(error creando petición: parse "http://user:***@127.0.0.1:1/api/collections.list": ...)"},
      {"://user:hunter2@127.0.0.1:1", "hunter2",
       R"(error creando petición: parse "://user:***@127.0.0.1:1/api/collections.list": missing protocol scheme)"},
      {"user:hunter2@127.0.0.1:1", "hunter2",
       R"(error ejecutando petición: Post "user:***@127.0.0.1:1/api/collections.list": unsupported protocol scheme "user")"},
      {"//user:hunter2@127.0.0.1:1", "hunter2",
       R"(error ejecutando petición: Post "//user:***@127.0.0.1:1/api/collections.list": unsupported protocol scheme "")"},
      {"http://user:hunter2@127.0.0.1:" + refused, "hunter2",
       "error ejecutando petición: Post \"http://user:***@127.0.0.1:" + refused +
           "/api/collections.list\": Failed to connect to 127.0.0.1 port " + refused + " after ..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.URL);
    ProgramRun run = listCollections(c.URL);
    if (c.Text.ends_with("...")) {
      EXPECT_TRUE(run.Text.starts_with(c.Text.substr(0, c.Text.size() - 3))) << run.Text;
    } else {
      EXPECT_EQ(run.Text, c.Text);
    }
    EXPECT_EQ(run.Output.find(c.Password), std::string::npos) << run.Output;
    EXPECT_EQ(run.Errors.find(c.Password), std::string::npos) << run.Errors;
    EXPECT_EQ(run.Output.find(kKey), std::string::npos) << run.Output;
  }
}

TEST(Secrets, AnHTTPSOutlineRedirectingToPlainHTTPOnAnotherPortGetsNoKeyThere) {
  standins::TestCertificate cert = standins::makeSelfSignedCertificate();
  standins::TLSStandIn tls(cert);
  ASSERT_TRUE(tls.valid());
  FakeServer plain;
  plain.answer("POST", "/api/collections.list",
               FakeAnswer{401, fakes::outlineSample("collections.list.no-auth-header.401.json")});
  tls.redirectStartTo("http://127.0.0.1:" + std::to_string(plain.port()) + "/api/collections.list");

  ProgramRun run = listCollections(tls.url() + "/start", {{"SSL_CERT_FILE", cert.CertFile}});
  EXPECT_EQ(run.Text, "API error 401: authentication_required");
  const std::vector<fakes::RecordedRequest> seen = plain.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  for (const auto& [name, value] : seen[0].Headers) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
  EXPECT_EQ(seen[0].Body, "{}");
  EXPECT_EQ(run.Output.find(kKey), std::string::npos) << run.Output;
  EXPECT_EQ(run.Errors.find(kKey), std::string::npos) << run.Errors;
}

}  // namespace
}  // namespace quillory
