/*
 * Checks the two ways of adding text to a result: appendOneLine turns each line break into a
 * blank, while appendIndented keeps the break and writes the indent after it.
 */
#include "tools/result_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory {
namespace {

TEST(ResultText, EachLineBreakBecomesOneBlankOnOneLine) {
  // \r\n is one break but \n\r is two, so a\n\rb gets two blanks. U+0085 counts only as the whole
  // sequence c2 85; a lone 85 passes. Its literal is split because the b after it would be read as
  // another hex digit.
  const struct {
    std::string Text;
    std::string OneLine;
    std::string Indented;  // with "··" as the indent
  } kCases[] = {
      {"", "", ""},
      {"plain **markup** <b>&</b>\ttab", "plain **markup** <b>&</b>\ttab", "plain **markup** <b>&</b>\ttab"},
      {"a\nb", "a b", "a\n··b"},
      {"a\rb", "a b", "a\r··b"},
      {"a\r\nb", "a b", "a\r\n··b"},
      {"a\n\rb", "a  b", "a\n··\r··b"},
      {"a\n\nb", "a  b", "a\n··\n··b"},
      {"a\vb\fc", "a b c", "a\v··b\f··c"},
      {"a\xc2\x85"
       "b",
       "a b", "a\xc2\x85··b"},
      {"a\u2028b\u2029c", "a b c", "a\u2028··b\u2029··c"},
      {"\nstart and end\r\n", " start and end ", "\n··start and end\r\n··"},
      {"\r", " ", "\r··"},
      // Neighbours of the breaks, cut sequences and invalid bytes pass unchanged.
      {"\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\x86\xc3\xa9", "\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\x86\xc3\xa9",
       "\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\x86\xc3\xa9"},
      {"x\xc2", "x\xc2", "x\xc2"},
      {"x\xe2\x80", "x\xe2\x80", "x\xe2\x80"},
      {"\x85\xa8\x0b", "\x85\xa8 ", "\x85\xa8\x0b··"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.Text));
    // The text already present shows that both functions append and leave earlier content alone.
    std::string oneLine = "> ";
    appendOneLine(oneLine, c.Text);
    EXPECT_EQ(oneLine, "> " + c.OneLine);
    std::string indented = "> ";
    appendIndented(indented, c.Text, "··");
    EXPECT_EQ(indented, "> " + c.Indented);
  }
}

}  // namespace
}  // namespace quillory
