// Long runs must not leak: open descriptors and threads after 10,000 tool
// calls are what they were after the first hundred, and 10,000 held
// subscriptions cost no thread and little memory.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/build_settings.h"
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
  // nothing may accumulate. The stand-in ends a kept-alive connection now and
  // then, so at the moment of counting each of those six may also have a
  // socket on its way out beside its replacement; a leak of one descriptor a
  // call would show thousands.
  constexpr std::size_t kPool = 6;
  EXPECT_LE(countEntries(proc + "/fd"), fds + 2 * kPool);
  EXPECT_LE(countEntries(proc + "/fd"), fdsMidway + kPool);
  EXPECT_EQ(countEntries(proc + "/task"), threads);

  child.closeStdin();
  EXPECT_EQ(child.wait(30s), 0);
}

// The resident memory of the process, in KiB.
long residentKiB(const std::string& proc) {
  std::ifstream status(proc + "/status");
  std::string field;
  while (status >> field) {
    if (field == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

std::string listen(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"subscriptions/listen","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
         R"("io.modelcontextprotocol/clientCapabilities":{}},"notifications":{"toolsListChanged":true}}})";
}

TEST(Resources, TenThousandHeldListensCostNoThreadAndLittleMemory) {
  constexpr int kListens = 10000;
  constexpr int kBatch = 50;  // no more acknowledgements at once than their queue holds
  constexpr long kAllowedKiB = 40 * 1024;  // about 4 KiB a held request, far above what one needs
  fakes::ChildProcess child;
  const std::string proc = "/proc/" + std::to_string(child.pid());
  ASSERT_TRUE(child.writeLine(R"({"jsonrpc":"2.0","id":"before","method":"ping"})"));
  ASSERT_EQ(child.readLine(30s), R"({"jsonrpc":"2.0","id":"before","result":{}})");
  const std::size_t threads = countEntries(proc + "/task");
  const long resident = residentKiB(proc);

  for (int first = 1; first <= kListens; first += kBatch) {
    std::string batch;
    for (int id = first; id < first + kBatch; ++id) batch += listen(id) + "\n";
    ASSERT_TRUE(child.write(batch));
    for (int i = 0; i < kBatch; ++i) {
      std::optional<std::string> line = child.readLine(30s);
      ASSERT_TRUE(line) << "acknowledgement missing";
      ASSERT_EQ(line->rfind(R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)", 0), 0u) << *line;
    }
  }
  ASSERT_TRUE(child.writeLine(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"));
  EXPECT_EQ(child.readLine(30s), R"({"jsonrpc":"2.0","id":"after","result":{}})");
  EXPECT_EQ(countEntries(proc + "/task"), threads);
  // Sanitizers keep freed memory aside and shadow every byte: only a plain build tells.
  if (!fakes::kSanitizedBuild) {
    EXPECT_LT(residentKiB(proc) - resident, kAllowedKiB);
  }

  // The end of input answers every one of them.
  child.closeStdin();
  std::set<int> answered;
  for (int i = 0; i < kListens; ++i) {
    std::optional<std::string> line = child.readLine(30s);
    ASSERT_TRUE(line) << "answer " << i << " missing";
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    ASSERT_EQ(line->rfind(head, 0), 0u) << *line;
    const int id = std::stoi(line->substr(head.size()));
    ASSERT_EQ(*line, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                         R"(,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quillory","version":")" +
                         std::string(settings::Version) + R"("},"io.modelcontextprotocol/subscriptionId":)" +
                         std::to_string(id) + R"(},"resultType":"complete"}})");
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kListens));
  EXPECT_EQ(child.readRest(30s), "");
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_EQ(child.stderrText(), "");
}

}  // namespace
}  // namespace quillory
