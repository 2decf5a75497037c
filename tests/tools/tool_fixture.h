// Shared by the handler tests: a stand-in Outline on loopback that the
// environment points at, and call requests made from JSON text.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "http/transport.h"
#include "serving/tool_types.h"

namespace quillory {

// Makes one request to the stand-in and waits for its answer, so that its
// accept loop is known to run: a server stopped before that loop starts never
// notices the stop, and its destructor would wait forever.
inline void waitUntilServing(const fakes::FakeServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  ASSERT_TRUE(client.Get("/ready-probe")) << "stand-in Outline did not answer";
}

// A call request whose arguments are the JSON text given; nullopt leaves the
// arguments absent.
inline CallToolRequest callWith(std::optional<std::string_view> argumentsJSON) {
  CallToolRequest request;
  if (argumentsJSON) {
    Result<json::value> parsed = parseJSON(*argumentsJSON);
    EXPECT_TRUE(parsed) << *argumentsJSON;
    if (parsed && !parsed->is_null()) request.Arguments = *parsed;
  }
  return request;
}

// A handler of the tools library, before the catalogue binds its transport.
using Handler = ToolResult (*)(Transport&, std::stop_token, const CallToolRequest&);

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    waitUntilServing(server_);
    probes_ = server_.requestCount();
    setenv("OUTLINE_URL", server_.url().c_str(), 1);
    setenv("OUTLINE_API_KEY", "test-token", 1);
  }
  void TearDown() override {
    unsetenv("OUTLINE_URL");
    unsetenv("OUTLINE_API_KEY");
  }

  // The requests the tools made, without the readiness probe.
  std::vector<fakes::RecordedRequest> requests() const {
    std::vector<fakes::RecordedRequest> all = server_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(probes_), all.end()};
  }
  std::size_t requestCount() const { return server_.requestCount() - probes_; }

  // Outline answers path with status and body.
  void answer(const std::string& path, int status, std::string body) {
    server_.answer("POST", path, fakes::FakeAnswer{status, std::move(body)});
  }

  // An answer of Outline and the result the tool makes of it.
  struct AnswerCase {
    const char* Name;
    int Status;
    std::string Body;
    std::string Text;
    bool IsError;
  };

  // Calls handler once per case, Outline answering path with the case's
  // status and body.
  void expectAnswerTexts(const std::string& path, Handler handler, std::optional<std::string_view> arguments,
                         const std::vector<AnswerCase>& cases) {
    for (const AnswerCase& c : cases) {
      SCOPED_TRACE(c.Name);
      answer(path, c.Status, c.Body);
      ToolResult result = handler(http(), std::stop_token(), callWith(arguments));
      EXPECT_EQ(result.Text, c.Text);
      EXPECT_EQ(result.IsError, c.IsError);
    }
  }

  // Each set of arguments is refused with text before any request is sent.
  void expectRefusedUnsent(Handler handler, const std::vector<std::optional<std::string_view>>& argumentSets,
                           std::string_view text) {
    for (const auto& arguments : argumentSets) {
      SCOPED_TRACE(arguments.value_or("(absent)"));
      ToolResult result = handler(http(), std::stop_token(), callWith(arguments));
      EXPECT_EQ(result.Text, text);
      EXPECT_TRUE(result.IsError);
    }
    EXPECT_EQ(requestCount(), 0u);
  }

  // Each body, answered with 200, fails the decode: an error result with the
  // reader's description after "error parseando respuesta: ".
  void expectDecodeFailures(const std::string& path, Handler handler, std::optional<std::string_view> arguments,
                            const std::vector<std::string>& bodies) {
    constexpr std::string_view kPrefix = "error parseando respuesta: ";
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body);
      answer(path, 200, body);
      ToolResult result = handler(http(), std::stop_token(), callWith(arguments));
      EXPECT_TRUE(result.IsError);
      EXPECT_TRUE(result.Text.starts_with(kPrefix)) << result.Text;
      EXPECT_GT(result.Text.size(), kPrefix.size());
    }
  }

  Transport& http() { return *http_; }

  fakes::FakeServer server_;
  std::size_t probes_ = 0;
  // After the server: its connections close before the server stops.
  std::unique_ptr<Transport> http_ = newCurlTransport();
};

}  // namespace quillory
