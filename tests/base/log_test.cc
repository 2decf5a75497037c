#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace quillory {
namespace {

// Standard error sent into a pipe of two pages while the object lives.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(ends_[1], F_SETPIPE_SZ, 8192), 8192);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(ends_[1], STDERR_FILENO), STDERR_FILENO);
    ::close(ends_[1]);
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
  }
  ~StandardErrorPipe() {
    EXPECT_EQ(::dup2(saved_, STDERR_FILENO), STDERR_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
  }
  StandardErrorPipe(const StandardErrorPipe&) = delete;
  StandardErrorPipe& operator=(const StandardErrorPipe&) = delete;

  // What was written since the last drain.
  std::string drain() {
    std::string out;
    char buffer[8192];
    for (ssize_t n; (n = ::read(ends_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = ::dup(STDERR_FILENO);
};

TEST(LogLine, StartsWithLocalDateAndTime) {
  StandardErrorPipe pipe;
  logLine("Tool call queue full, processing synchronously");
  const std::string line = pipe.drain();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\n)")))
      << line;
  logLine("x\n");
  EXPECT_EQ(pipe.drain().size(), 22u);  // 20 bytes of prefix, no second newline
}

// A host that stops reading standard error: a line waits a while for room,
// then its rest is dropped; later lines are dropped at once while there is
// none, and once the host reads again the next line starts on a line of its
// own.
TEST(StandardError, AFullPipeCutsTheLineDropsTheNextAndStartsAFreshLineOnceRead) {
  std::string first, second;
  {
    StandardErrorPipe pipe;
    writeStandardError(std::string(10000, 'x') + "\n");  // two pages fit, the rest waits in vain
    writeStandardError("dropped\n");
    first = pipe.drain();
    writeStandardError("last\n");
    second = pipe.drain();
  }
  EXPECT_EQ(first, std::string(8192, 'x'));
  EXPECT_EQ(second, "\nlast\n");
}

}  // namespace
}  // namespace quillory
