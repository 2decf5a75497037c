// UTF-8 as the encoder and the error messages read it: a sequence is valid
// when it is the shortest form of a code point up to U+10FFFF that is not a
// surrogate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillory {

// Length of the valid UTF-8 sequence starting at s[i], with its code point in
// cp; 0 if no valid sequence starts there.
inline std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // The lead byte says the length; its bits below the length's mark begin cp.
  const std::size_t n = b0 < 0xC2 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = b0 & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

// How escapedText() shows a text. Bare: C0, DEL and C1 controls and bytes
// that are not UTF-8 escaped, so that a text that reaches a terminal can
// neither move the cursor nor start a line of its own. Quoted: in double
// quotes, with quotes, backslashes and invisible characters escaped too, so
// that an error shows exactly what a client sent.
enum class Escaping { Bare, Quoted };

// text with \n-style escapes for the controls that have a letter (\a \b \f
// \v, quotes and backslashes only when Quoted), \xHH for other ASCII controls
// and for bytes that are not UTF-8, \uHHHH for the escaped code points.
[[nodiscard]] std::string escapedText(std::string_view text, Escaping escaping);

}  // namespace quillory
