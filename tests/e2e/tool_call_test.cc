// Tool calls through the built program against a stand-in Outline whose
// answers wait for the test: calls that overtake each other, the full queue,
// and how end of input and signals treat calls in flight.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "base/json.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"

namespace quillory {
namespace {

using fakes::ChildProcess;

const char kPingReply[] = R"({"jsonrpc":"2.0","id":1,"result":{}})";

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

std::string search(int id, const std::string& query) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"outline_search","arguments":{"query":")" + query + R"("}}})";
}

// A stand-in Outline whose documents.search answers wait for the test.
struct SlowOutline {
  SlowOutline() {
    outline.answer("POST", "/api/documents.search",
                   fakes::FakeAnswer{.Body = fakes::outlineSample("documents.search.match.200.json"), .WaitFor = gate});
  }
  ~SlowOutline() { gate->open(); }  // held answers must not outlive the test

  std::shared_ptr<fakes::Gate> gate = std::make_shared<fakes::Gate>();
  fakes::FakeServer outline;
};

std::set<std::string> idsOfSuccessfulCalls(ChildProcess& child, std::size_t count) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> line = child.readLine();
    if (!line) break;
    Result<json::value> reply = parseJSON(*line);
    if (!reply || !reply->is_object()) break;
    const json::object& o = reply->as_object();
    if (!o.contains("result") || o.at("result").as_object().contains("isError")) {
      ADD_FAILURE() << "not a successful call: " << *line;
      continue;
    }
    ids.insert(json::serialize(o.at("id")));
  }
  return ids;
}

TEST(ToolCallServing, AnswersPingWhileASlowToolCallRuns) {
  SlowOutline slow;
  ChildProcess child(fakes::againstOutline(slow.outline.url()));
  ASSERT_TRUE(child.writeLine(search(7, "política")));
  ASSERT_TRUE(slow.outline.waitForRequests(1));
  ASSERT_TRUE(child.writeLine(ping(1)));
  EXPECT_EQ(child.readLine(), kPingReply);
  slow.gate->open();
  EXPECT_EQ(idsOfSuccessfulCalls(child, 1), (std::set<std::string>{"7"}));
  child.closeStdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(ToolCallServing, EndOfInputLetsRunningToolCallsFinish) {
  SlowOutline slow;
  ChildProcess child(fakes::againstOutline(slow.outline.url()));
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(child.writeLine(search(id, "política")));
  ASSERT_TRUE(slow.outline.waitForRequests(3));
  child.closeStdin();
  slow.gate->open();
  EXPECT_EQ(idsOfSuccessfulCalls(child, 3), (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(ToolCallServing, SignalAbortsARunningToolCallWhoseReplyIsStillWritten) {
  SlowOutline slow;
  ChildProcess child(fakes::againstOutline(slow.outline.url()));
  ASSERT_TRUE(child.writeLine(search(1, "política")));
  ASSERT_TRUE(slow.outline.waitForRequests(1));
  child.signal(SIGTERM);
  EXPECT_EQ(
      child.readLine(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"error ejecutando petición: Post \")" +
          slow.outline.url() + R"(/api/documents.search\": context canceled"}],"isError":true}})");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.stderrText(), "Error: context canceled\n");
}

TEST(ToolCallServing, SignalWithCallsOnEveryThreadEndsThemAllAndTheProcessCleanly) {
  SlowOutline slow;
  ChildProcess child(fakes::againstOutline(slow.outline.url()));
  // Every worker and the reading loop inside a request, a full queue behind them.
  std::string burst;
  for (int id = 1; id <= 5; ++id) burst += search(id, "q") + "\n";
  ASSERT_TRUE(child.write(burst));
  ASSERT_TRUE(slow.outline.waitForRequests(5));
  burst.clear();
  for (int id = 6; id <= 106; ++id) burst += search(id, "q") + "\n";
  ASSERT_TRUE(child.write(burst));
  ASSERT_TRUE(slow.outline.waitForRequests(6));
  child.signal(SIGTERM);
  // Each call in flight is stopped and answered; the queued ones are dropped.
  std::set<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    std::optional<std::string> line = child.readLine();
    ASSERT_TRUE(line.has_value()) << "reply " << i << " missing";
    EXPECT_NE(line->find(R"(/api/documents.search\": context canceled"}],"isError":true}})"), std::string::npos)
        << *line;
    ids.insert(line->substr(0, line->find(",\"result\"")));
  }
  std::set<std::string> expected;
  for (int id : {1, 2, 3, 4, 5, 106}) expected.insert(R"({"jsonrpc":"2.0","id":)" + std::to_string(id));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.readRest(), "");
  // The transport goes with main's end: under the sanitizers, a thread still
  // inside it, a leak or a race would be reported here.
  EXPECT_TRUE(std::regex_match(
      child.stderrText(),
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\nError: context canceled\n)")))
      << child.stderrText();
  EXPECT_EQ(slow.outline.requestCount(), 6u);
}

TEST(ToolCallServing, ToolCallBeyondTheQueueRunsOnTheReadingLoop) {
  SlowOutline slow;
  ChildProcess child(fakes::againstOutline(slow.outline.url()));
  // Five workers busy first, so that exactly the 106th call finds the queue full.
  std::string burst;
  // append, not "x" + std::string: g++ 12 at -O3 reports a false -Wrestrict there.
  for (int id = 1; id <= 5; ++id) burst += search(id, std::string("q").append(std::to_string(id))) + "\n";
  ASSERT_TRUE(child.write(burst));
  ASSERT_TRUE(slow.outline.waitForRequests(5));
  burst.clear();
  for (int id = 6; id <= 106; ++id) burst += search(id, std::string("q").append(std::to_string(id))) + "\n";
  ASSERT_TRUE(child.write(burst));
  // The reading loop's own call is the sixth request in flight.
  ASSERT_TRUE(slow.outline.waitForRequests(6));
  EXPECT_EQ(slow.outline.requestCount(), 6u);
  EXPECT_NE(slow.outline.requests()[5].Body.find(R"("q106")"), std::string::npos) << slow.outline.requests()[5].Body;
  slow.gate->open();
  std::set<std::string> ids = idsOfSuccessfulCalls(child, 106);
  EXPECT_EQ(ids.size(), 106u);
  EXPECT_EQ(ids.count("106"), 1u);
  child.closeStdin();
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(slow.outline.requestCount(), 106u);
  // Read once the child is gone: its standard error is then complete.
  EXPECT_TRUE(std::regex_match(
      child.stderrText(),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\n)")))
      << child.stderrText();
}

}  // namespace
}  // namespace quillory
