#include "tools/result_text.h"

#include <cstddef>

namespace quillory {

namespace {

// The length of the line break that starts at text[i], or 0 when none does.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
  switch (static_cast<unsigned char>(text[i])) {
    case '\r':
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
      return 1;
    case 0xC2:  // NEL is C2 85
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:  // LS and PS are E2 80 A8 and E2 80 A9
      return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// Appends text, with what replace appends in place of each line break.
template <class Replace>
void appendReplacingBreaks(std::string& out, std::string_view text, Replace replace) {
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = lineBreakAt(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    replace(text.substr(i, length));
    i += length;
    plain = i;
  }
  out.append(text.substr(plain));
}

}  // namespace

void appendOneLine(std::string& out, std::string_view text) {
  appendReplacingBreaks(out, text, [&](std::string_view) { out.push_back(' '); });
}

void appendIndented(std::string& out, std::string_view text, std::string_view indent) {
  appendReplacingBreaks(out, text, [&](std::string_view lineBreak) {
    out.append(lineBreak);
    out.append(indent);
  });
}

}  // namespace quillory
