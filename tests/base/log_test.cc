#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillory {
namespace {

TEST(LogLine, StartsWithLocalDateAndTime) {
  const std::string line = formatLogLine("Tool call queue full, processing synchronously");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tool call queue full, processing synchronously\n)")))
      << line;
  EXPECT_EQ(formatLogLine("x\n").size(), 22u);  // 20 bytes of prefix, no second newline
}

}  // namespace
}  // namespace quillory
