// Requests written far ahead of their replies through the built program:
// every reply comes, whole and in order, and a lone request is answered
// while the input stays open.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "fakes/child_process.h"

namespace quillory {
namespace {

using fakes::ChildProcess;

std::string request(int id, const char* method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"("})";
}

// Kills the child first when a test ends early, so that a writer blocked on
// its input returns.
struct KillOnExit {
  ChildProcess& Child;
  ~KillOnExit() {
    if (!Child.wait(std::chrono::milliseconds(0))) Child.signal(SIGKILL);
  }
};

TEST(Pipelining, AnswersThousandsOfQueuedRequestsInOrder) {
  ChildProcess child;
  constexpr int kRequests = 5000;
  std::string burst;
  for (int id = 1; id <= kRequests; ++id) burst += request(id, id % 50 == 0 ? "tools/list" : "ping") + "\n";
  std::jthread writer([&child, &burst] { child.write(burst); });
  KillOnExit guard{child};

  std::string firstList;
  for (int id = 1; id <= kRequests; ++id) {
    std::optional<std::string> line = child.readLine();
    ASSERT_TRUE(line.has_value()) << "no reply " << id;
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    if (id % 50 != 0) {
      ASSERT_EQ(*line, head + R"("result":{}})");
      continue;
    }
    ASSERT_EQ(line->rfind(head + R"("result":{"tools":[{"annotations":)", 0), 0u) << *line;
    const std::string body = line->substr(head.size());
    if (firstList.empty()) firstList = body;
    ASSERT_EQ(body, firstList) << id;  // every listing has the same bytes
  }
  writer.join();

  // Nothing more in the pipe: a single request is answered while input stays open.
  ASSERT_TRUE(child.writeLine(request(kRequests + 1, "ping")));
  EXPECT_EQ(child.readLine(), R"({"jsonrpc":"2.0","id":)" + std::to_string(kRequests + 1) + R"(,"result":{}})");
  child.closeStdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.stderrText(), "");
}

}  // namespace
}  // namespace quillory
