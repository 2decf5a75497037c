/*
 * Walks a text one UTF-8 sequence at a time, with decodeUTF8() giving each length, and copies a
 * sequence unchanged unless an escape applies to it.
 */
#include "base/utf8.h"

namespace quillory {

std::string escapedText(std::string_view text, Escaping escaping) {
  const bool quoted = escaping == Escaping::Quoted;
  // Each byte of escaped is written as a backslash and its letter in letters.
  const std::string_view escaped = quoted ? "\"\\\a\b\f\n\r\t\v" : "\n\r\t";
  const std::string_view letters = quoted ? "\"\\abfnrtv" : "nrt";
  std::string out = quoted ? "\"" : "";
  const auto appendHex = [&out](std::string_view prefix, char32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    // Highest digit first: 0xA0 in four digits takes shifts 12, 8, 4 and 0 and gives 00a0.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
  };
  for (std::size_t i = 0, n = 1; i < text.size(); i += n) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    n = c < 0x80 ? 1 : decodeUTF8(text, i, cp);  // 0: not valid UTF-8
    const bool invisible = quoted && (cp == 0xA0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
                                      cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF);
    if (const std::size_t e = escaped.find(static_cast<char>(c)); e != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(letters[e]);
    } else if (n == 0 || c < 0x20 || c == 0x7F) {
      // The raw byte, as a failed decode may have left a partial value in cp.
      appendHex("\\x", c, 2);
      // A failed decode left n at 0, which would keep the loop on this byte forever.
      n = 1;
    } else if ((cp >= 0x80 && cp <= 0x9F) || invisible) {
      // Four digits suffice: the highest code point escaped here is U+FEFF.
      appendHex("\\u", cp, 4);
    } else {
      out.append(text.substr(i, n));
    }
  }
  if (quoted) out.push_back('"');
  return out;
}

}  // namespace quillory
