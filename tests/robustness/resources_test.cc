// Long runs must not leak: open descriptors and threads after 10,000 tool
// calls are what they were after the first hundred.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;

std::size_t countEntries(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Sends count calls, at most 50 in flight, and reads every reply.
void runCalls(fakes::ChildProcess& child, int first, int count) {
  constexpr int kBatch = 50;
  for (int done = 0; done < count; done += kBatch) {
    std::string batch;
    for (int i = 0; i < kBatch && done + i < count; ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(first + done + i) +
               R"(,"method":"tools/call","params":{"name":"outline_list_collections","arguments":{}}})" "\n";
    }
    ASSERT_TRUE(child.write(batch));
    for (int i = 0; i < kBatch && done + i < count; ++i) {
      std::optional<std::string> line = child.readLine(30s);
      ASSERT_TRUE(line) << "no reply";
      ASSERT_EQ(line->find("isError"), std::string::npos) << *line;
    }
  }
}

TEST(Resources, DescriptorsAndThreadsStayFlatOverTenThousandCalls) {
  fakes::FakeServer outline;
  outline.answer("POST", "/api/collections.list", {200, fakes::outlineSample("collections.list.200.json")});
  fakes::ChildOptions options;
  options.Env = {{"OUTLINE_URL", outline.url()}, {"OUTLINE_API_KEY", "k"}};
  fakes::ChildProcess child(options);
  const std::string proc = "/proc/" + std::to_string(child.pid());

  runCalls(child, 1, 100);
  const std::size_t fds = countEntries(proc + "/fd");
  const std::size_t threads = countEntries(proc + "/task");
  runCalls(child, 101, 4900);
  const std::size_t fdsMidway = countEntries(proc + "/fd");
  runCalls(child, 5001, 5000);
  // The connection pool may still grow to one connection per concurrent call
  // (five workers and the reading loop) after the first hundred; past that,
  // nothing may accumulate.
  EXPECT_LE(countEntries(proc + "/fd"), fds + 6);
  EXPECT_LE(countEntries(proc + "/fd"), fdsMidway + 1);
  EXPECT_EQ(countEntries(proc + "/task"), threads);

  child.closeStdin();
  EXPECT_EQ(child.wait(30s), 0);
}

}  // namespace
}  // namespace quillory
