#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace quillory {
namespace {

TEST(LogLine, StartsWithLocalDateAndTime) {
  const std::string line = formatLogLine("Tool call queue full, processing synchronously");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\n)")))
      << line;
  EXPECT_EQ(formatLogLine("x\n").size(), 22u);  // 20 bytes of prefix, no second newline
}

// A host that stops reading standard error: a line waits a while for room,
// then its rest is dropped; later lines are dropped at once while there is
// none, and once the host reads again the next line starts on a line of its
// own.
TEST(StandardError, AFullPipeCutsTheLineDropsTheNextAndStartsAFreshLineOnceRead) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETPIPE_SZ, 8192), 8192);  // two pages
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
  ::close(ends[1]);
  const auto drain = [&ends] {
    std::string out;
    char buffer[8192];
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  };

  writeStandardError(std::string(10000, 'x') + "\n");  // two pages fit, the rest waits in vain
  writeStandardError("dropped\n");
  const std::string first = drain();
  writeStandardError("last\n");
  const std::string second = drain();

  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
  ::close(saved);
  ::close(ends[0]);
  EXPECT_EQ(first, std::string(8192, 'x'));
  EXPECT_EQ(second, "\nlast\n");
}

}  // namespace
}  // namespace quillory
