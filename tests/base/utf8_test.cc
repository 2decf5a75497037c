/*
 * Runs escapedText over one table in both modes: each escapes control characters and malformed
 * UTF-8, while Quoted also adds surrounding quotes and escapes inner quotes, backslashes and
 * invisible characters such as U+200B.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory {
namespace {

TEST(EscapedText, EscapesControlsBareAndMoreWhenQuoted) {
  const struct {
    // Holds embedded NULs: the row starting with \0 passes its length, 6, because a plain literal
    // would stop there and give an empty string.
    std::string Text;
    const char* Bare;
    // Malformed bytes are escaped singly, so the encoded surrogate ED A0 80 becomes \xed\xa0\x80.
    const char* Quoted;
  } kCases[] = {
      {"v1.2.3 é € 😀", "v1.2.3 é € 😀", "\"v1.2.3 é € 😀\""},
      {"\n\r\t", R"(\n\r\t)", R"("\n\r\t")"},
      {"\a\b\f\v", R"(\x07\x08\x0c\x0b)", R"("\a\b\f\v")"},
      {std::string("\0\x1b[2J\x7f", 6), R"(\x00\x1b[2J\x7f)", R"("\x00\x1b[2J\x7f")"},
      {"\"q\" \\", R"("q" \)", R"("\"q\" \\")"},
      {"\u0085\u009b\u009f", R"(\u0085\u009b\u009f)", R"("\u0085\u009b\u009f")"},
      {"\u00a0\u00ad\u200b\u2028\u2064\ufeff\u2065", "\u00a0\u00ad\u200b\u2028\u2064\ufeff\u2065",
       R"("\u00a0\u00ad\u200b\u2028\u2064\ufeff)"
       "\u2065\""},
      {"\xff\xc3(\xe2\x82\xed\xa0\x80", R"(\xff\xc3(\xe2\x82\xed\xa0\x80)", R"("\xff\xc3(\xe2\x82\xed\xa0\x80")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Quoted);
    EXPECT_EQ(escapedText(c.Text, Escaping::Bare), c.Bare);
    EXPECT_EQ(escapedText(c.Text, Escaping::Quoted), c.Quoted);
  }
}

}  // namespace
}  // namespace quillory
