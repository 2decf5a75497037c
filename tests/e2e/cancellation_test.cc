// Cancellations through the built program against a stand-in Outline whose
// answers wait for the test: a call cancelled while it waits in the queue
// never sends its request and is answered at once, cancelled calls give their
// workers back, and a cancellation reaches every call in flight with its id,
// and only those when one has exactly the id named.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"

namespace quillory {
namespace {

using fakes::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kGuard = 30s;  // bound on every wait; a working program answers long before

// id as JSON: 7 or "7".
std::string call(const std::string& id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}
std::string call(int id, const std::string& name, const std::string& arguments) {
  return call(std::to_string(id), name, arguments);
}
std::string create(int id) {
  return call(id, "outline_create_document",
              R"({"title":"doc-)" + std::to_string(id) + R"(","text":"t","collection_id":"c"})");
}
std::string search(int id) {
  return call(id, "outline_search", R"({"query":"q)" + std::to_string(id) + R"("})");
}
std::string cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}
std::string cancel(int id) { return cancel(std::to_string(id)); }
std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

// The reply of a call whose request to path was cancelled, running or queued alike.
std::string cancelledReply(const std::string& id, const fakes::FakeServer& outline, const std::string& path) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"result":{"content":[{"type":"text","text":"error ejecutando petición: Post \")" + outline.url() + path +
         R"(\": context canceled"}],"isError":true}})";
}
std::string cancelledReply(int id, const fakes::FakeServer& outline, const std::string& path) {
  return cancelledReply(std::to_string(id), outline, path);
}

// The lines of lines written as one piece.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

std::multiset<std::string> readLines(ChildProcess& child, std::size_t count) {
  std::multiset<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> line = child.readLine(kGuard);
    if (!line) {
      ADD_FAILURE() << "line " << i << " of " << count << " missing";
      break;
    }
    lines.insert(*line);
  }
  return lines;
}

// A stand-in Outline whose answers to path wait until the test ends.
struct HeldOutline {
  explicit HeldOutline(const std::string& path, const std::string& sample) {
    outline.answer("POST", path, fakes::FakeAnswer{.Body = fakes::outlineSample(sample), .WaitFor = gate});
  }
  ~HeldOutline() { gate->open(); }

  // Waits until a request whose body holds part has arrived.
  bool waitForBody(const std::string& part) {
    for (std::size_t seen = 0;; ++seen) {
      if (!outline.waitForRequests(seen + 1, kGuard)) return false;
      if (outline.requests()[seen].Body.find(part) != std::string::npos) return true;
    }
  }

  std::shared_ptr<fakes::Gate> gate = std::make_shared<fakes::Gate>();
  fakes::FakeServer outline;
};

TEST(Cancellation, AQueuedCallThatIsCancelledNeverReachesOutlineAndIsAnsweredAtOnce) {
  const std::string path = "/api/documents.create";
  HeldOutline held(path, "documents.create.publish-true.200.json");
  ChildProcess child(fakes::againstOutline(held.outline.url()));
  std::vector<std::string> calls;
  for (int id = 1; id <= 20; ++id) calls.push_back(create(id));
  ASSERT_TRUE(child.write(joined(calls)));
  ASSERT_TRUE(held.outline.waitForRequests(5, kGuard));

  // The fifteen queued calls first, newest first: their answers come while
  // every worker still waits for Outline.
  std::vector<std::string> cancels;
  std::multiset<std::string> expected;
  for (int id = 20; id >= 6; --id) {
    cancels.push_back(cancel(id));
    expected.insert(cancelledReply(id, held.outline, path));
  }
  ASSERT_TRUE(child.write(joined(cancels)));
  EXPECT_EQ(readLines(child, 15), expected);

  // Then the five running ones.
  cancels.clear();
  expected.clear();
  for (int id = 5; id >= 1; --id) {
    cancels.push_back(cancel(id));
    expected.insert(cancelledReply(id, held.outline, path));
  }
  ASSERT_TRUE(child.write(joined(cancels)));
  EXPECT_EQ(readLines(child, 5), expected);

  held.gate->open();
  ASSERT_TRUE(child.writeLine(ping(99)));
  EXPECT_EQ(child.readLine(kGuard), R"({"jsonrpc":"2.0","id":99,"result":{}})");
  // Only the calls that were running when cancelled reached documents.create.
  std::set<std::string> created;
  for (const fakes::RecordedRequest& request : held.outline.requests()) {
    EXPECT_EQ(request.Path, path);
    created.insert(request.Body.substr(request.Body.find("\"title\":")));
  }
  EXPECT_EQ(created, (std::set<std::string>{R"("title":"doc-1"})", R"("title":"doc-2"})", R"("title":"doc-3"})",
                                           R"("title":"doc-4"})", R"("title":"doc-5"})"}));
  child.closeStdin();
  EXPECT_EQ(child.readRest(kGuard), "");
  EXPECT_EQ(child.wait(kGuard), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(Cancellation, CancelledCallsLeaveEveryWorkerFreeForTheNext) {
  const std::string path = "/api/documents.search";
  HeldOutline held(path, "documents.search.match.200.json");  // accepts, and never answers while the test runs
  ChildProcess child(fakes::againstOutline(held.outline.url()));
  std::vector<std::string> calls;
  std::vector<std::string> cancels;
  std::multiset<std::string> expected;
  for (int id = 1; id <= 10; ++id) {
    calls.push_back(search(id));
    cancels.push_back(cancel(id));
    expected.insert(cancelledReply(id, held.outline, path));
  }
  ASSERT_TRUE(child.write(joined(calls)));
  ASSERT_TRUE(held.outline.waitForRequests(5, kGuard));
  ASSERT_TRUE(child.write(joined(cancels)));
  EXPECT_EQ(readLines(child, 10), expected);

  // The eleventh finds a worker, reaches Outline and is cancelled in turn.
  ASSERT_TRUE(child.writeLine(search(11)));
  ASSERT_TRUE(held.waitForBody(R"("q11")")) << "call 11 never reached Outline";
  ASSERT_TRUE(child.writeLine(cancel(11)));
  EXPECT_EQ(child.readLine(kGuard), cancelledReply(11, held.outline, path));
  child.closeStdin();
  EXPECT_EQ(child.readRest(kGuard), "");
  EXPECT_EQ(child.wait(kGuard), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(Cancellation, ReachesEveryCallInFlightWithItsId) {
  const std::string path = "/api/documents.search";
  const struct {
    const char* Name;
    std::vector<std::string> Calls;     // held by Outline until cancelled
    std::string Other;                  // sent while they run, answered at once; "" for none
    std::string OtherReply;
  } kCases[] = {
      {"two calls with one id", {search(7), search(7)}, "", ""},
      {"a ping that reuses the id", {search(7)}, ping(7), R"({"jsonrpc":"2.0","id":7,"result":{}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    HeldOutline held(path, "documents.search.match.200.json");
    ChildProcess child(fakes::againstOutline(held.outline.url()));
    ASSERT_TRUE(child.write(joined(c.Calls)));
    ASSERT_TRUE(held.outline.waitForRequests(c.Calls.size(), kGuard));
    if (!c.Other.empty()) {
      ASSERT_TRUE(child.writeLine(c.Other));
      EXPECT_EQ(child.readLine(kGuard), c.OtherReply);
    }
    ASSERT_TRUE(child.writeLine(cancel(7)));
    const std::vector<std::string> expected(c.Calls.size(), cancelledReply(7, held.outline, path));
    EXPECT_EQ(readLines(child, c.Calls.size()), std::multiset<std::string>(expected.begin(), expected.end()));
    child.closeStdin();
    EXPECT_EQ(child.readRest(kGuard), "");
    EXPECT_EQ(child.wait(kGuard), 0);
    EXPECT_EQ(child.stderrText(), "");
  }
}

TEST(Cancellation, StopsOnlyTheCallWhoseIdIsOfTheNamedType) {
  const struct {
    const char* Name;
    std::string CreateID;  // the call Outline has received, which must still complete
    std::string SearchID;  // the call the cancellation names
  } kCases[] = {
      {"a number id created, a text id cancelled", "7", R"("7")"},
      {"a text id created, a number id cancelled", R"("7")", "7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    HeldOutline held("/api/documents.create", "documents.create.publish-true.200.json");
    held.outline.answer("POST", "/api/documents.search",
                        fakes::FakeAnswer{.Body = fakes::outlineSample("documents.search.match.200.json"),
                                          .WaitFor = held.gate});
    ChildProcess child(fakes::againstOutline(held.outline.url()));
    ASSERT_TRUE(child.writeLine(
        call(c.CreateID, "outline_create_document", R"({"title":"doc","text":"t","collection_id":"c"})")));
    ASSERT_TRUE(held.waitForBody(R"("title":"doc")"));
    ASSERT_TRUE(child.writeLine(call(c.SearchID, "outline_search", R"({"query":"only"})")));
    ASSERT_TRUE(held.waitForBody(R"("query":"only")"));
    ASSERT_TRUE(child.writeLine(cancel(c.SearchID)));
    EXPECT_EQ(child.readLine(kGuard), cancelledReply(c.SearchID, held.outline, "/api/documents.search"));
    held.gate->open();
    EXPECT_EQ(child.readLine(kGuard),
              R"({"jsonrpc":"2.0","id":)" + c.CreateID +
                  R"x(,"result":{"content":[{"type":"text","text":"Documento creado: **Release Checklist** (id: 718f0f08-bad2-49f0-ad12-f9eec35ed062)"}]}})x");
    child.closeStdin();
    EXPECT_EQ(child.readRest(kGuard), "");
    EXPECT_EQ(child.wait(kGuard), 0);
    EXPECT_EQ(child.stderrText(), "");
  }
}

}  // namespace
}  // namespace quillory
