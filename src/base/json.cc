#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_decode.h"
#include "base/utf8.h"

namespace quillory {

namespace {

Result<void> appendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return ok();
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return ok();
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return ok();
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return ok();
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) {
        return Error("json: unsupported value: " + std::string(nonFiniteName(v.get_double())));
      }
      out += formatJSONNumber(v.get_double());
      return ok();
    case json::kind::string:
      appendJSONString(out, v.get_string());
      return ok();
    case json::kind::array: {
      // No value ends in an opening bracket or brace, so the byte before
      // tells whether a comma comes first.
      out.push_back('[');
      for (const json::value& element : v.get_array()) {
        if (out.back() != '[') out.push_back(',');
        if (Result<void> r = appendValue(out, element); !r) return r;
      }
      out.push_back(']');
      return ok();
    }
    case json::kind::object: {
      out.push_back('{');
      for (const auto& member : v.get_object()) {
        if (out.back() != '{') out.push_back(',');
        appendJSONString(out, member.key());
        out.push_back(':');
        if (Result<void> r = appendValue(out, member.value()); !r) return r;
      }
      out.push_back('}');
      return ok();
    }
  }
  return ok();
}

}  // namespace

Result<std::string> encodeJSON(const json::value& value) {
  std::string out;
  if (Result<void> r = appendValue(out, value); !r) return r.error();
  return out;
}

namespace {

// Bytes that need no escaping and no UTF-8 check: printable ASCII other than
// the quote, the backslash and the three markup characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// What each ASCII byte is written as: its length, then its bytes.
struct Escape {
  unsigned char Length;
  char Bytes[7];
};
constexpr auto kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> escapes{};
  // Controls and the markup characters <, > and & as \u00XX, where no short
  // escape below is theirs.
  for (int c = 0; c < 128; ++c) {
    escapes[c] =
        kPlain[c] ? Escape{1, {static_cast<char>(c)}} : Escape{6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}};
  }
  constexpr std::pair<char, char> kShort[] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                                              {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}};
  for (const auto& [c, letter] : kShort) escapes[static_cast<unsigned char>(c)] = {2, {'\\', letter}};
  return escapes;
}();

// Every input byte becomes at most 6 output bytes (\u00XX, \ufffd, and
// U+2028 as 6 bytes for 3); the slack lets a block be stored whole.
constexpr std::size_t kMaxGrowth = 6;
constexpr std::size_t kSlack = 32;
// Input is encoded in pieces so the output buffer is only ever grown by a
// bounded amount beyond what is written.
constexpr std::size_t kPiece = 16384;

// What encodeOne did: the new write position and the input bytes it used.
struct Encoded {
  char* W;
  std::size_t Used;
};

// Writes the byte at s[i] (below 0x80) or the UTF-8 sequence starting there
// at w. The position goes in and comes back by value, so that the callers'
// loops keep it in a register.
inline Encoded encodeOne(const char* s, std::size_t n, std::size_t i, char* w) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const Escape& e = kEscapes[c];
    std::memcpy(w, e.Bytes, sizeof e.Bytes);
    return {w + e.Length, 1};
  }
  char32_t cp;
  const std::size_t len = decodeUTF8(std::string_view(s, n), i, cp);
  if (len == 0) {
    std::memcpy(w, "\\ufffd", 6);
    return {w + 6, 1};
  }
  if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    // U+2028 and U+2029 end lines in JavaScript.
    std::memcpy(w, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
    return {w + 6, 3};
  }
  if (n - i >= 4) {
    std::memcpy(w, s + i, 4);
  } else {
    for (std::size_t k = 0; k < len; ++k) w[k] = s[i + k];
  }
  return {w + len, len};
}

// Encodes text[i, stop) (a sequence starting before stop may run past it)
// into w, which has room for kMaxGrowth bytes per input byte plus kSlack.
// Returns the new write position; i is left where encoding stopped.
char* encodePiece(std::string_view text, std::size_t& i, std::size_t stop, char* w) {
  const char* s = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: all of them are stored, and the write position
  // advances past the plain ones before the first byte that needs care.
  // Two- and three-byte UTF-8 characters count as plain when all of their
  // bytes are in the block.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i topThree = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i topTwo = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i overlong1 = _mm_set1_epi8(static_cast<char>(0xC1));
  const __m128i topFour = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i upperTails = _mm_set1_epi8(static_cast<char>(0xA0));
  const __m128i surrogateLead = _mm_set1_epi8(static_cast<char>(0xED));
  const __m128i separatorLead = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i allButLast = _mm_set1_epi8(static_cast<char>(0xFE));
  const __m128i separatorLast = _mm_set1_epi8(static_cast<char>(0xA8));
  while (i + 16 <= n && i < stop) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    // Signed compare: bytes from 0x80 up are negative, so below 0x20 too;
    // they are taken out again below when they form a two-byte character.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    special = _mm_or_si128(
        special, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      i += 16;
      w += 16;
      continue;
    }
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (high != 0) {
      const __m128i lead = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, topTwo), _mm_cmpeq_epi8(v, overlong1)),
                                            _mm_cmpeq_epi8(_mm_and_si128(v, topThree), topTwo));
      const unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
      const unsigned tails =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, topTwo), continuation)));
      const unsigned pairs = leads & (tails >> 1);
      // Three-byte characters (most of the world's scripts, dashes, quotes)
      // likewise, except the overlong E0 80-9F, the surrogates ED A0-BF, and
      // U+2028 and U+2029, which are escaped.
      const unsigned leads3 =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, topFour), topThree)));
      unsigned triples = leads3 & (tails >> 1) & (tails >> 2);
      if (triples != 0) {
        const unsigned upper =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, topThree), upperTails)));
        const unsigned isE0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, topThree)));
        const unsigned isED = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, surrogateLead)));
        const unsigned isE2 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, separatorLead)));
        const unsigned is80 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, continuation)));
        const unsigned isA8 =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, allButLast), separatorLast)));
        triples &= ~(isE0 & ~(upper >> 1));
        triples &= ~(isED & (upper >> 1));
        triples &= ~(isE2 & (is80 >> 1) & (isA8 >> 2));
      }
      mask &= ~(pairs | (pairs << 1) | triples | (triples << 1) | (triples << 2));
      if (mask == 0) {
        i += 16;
        w += 16;
        continue;
      }
    }
    if (n - i < 48) {
      // Near the end of the text: one byte that needs care at a time.
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      i += plain;
      w += plain;
      if (i >= stop) break;
      const Encoded e = encodeOne(s, n, i, w);
      w = e.W;
      i += e.Used;
      continue;
    }
    // Each byte that needs care is written, then the bytes after it are
    // stored again at the shifted place, so the block is loaded only once.
    const std::size_t block = i;
    do {
      const std::size_t at = block + static_cast<unsigned>(__builtin_ctz(mask));
      w += at - i;
      i = at;
      const Encoded e = encodeOne(s, n, i, w);
      w = e.W;
      i += e.Used;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
      const std::size_t done = i - block;
      mask = done >= 16 ? 0 : mask & (~0U << done);
    } while (mask != 0);
    if (i < block + 16) {
      w += block + 16 - i;
      i = block + 16;
    }
  }
#endif
  while (i < stop) {
    if (kPlain[static_cast<unsigned char>(s[i])]) {
      *w++ = s[i++];
    } else {
      const Encoded e = encodeOne(s, n, i, w);
      w = e.W;
      i += e.Used;
    }
  }
  return w;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  // Room for the usual case, where only a few bytes in a hundred grow.
  out.reserve(out.size() + text.size() + text.size() / 8 + kSlack);
  out.push_back('"');
  appendJSONStringPart(out, text, 0, text.size());
  out.push_back('"');
}

std::size_t appendJSONStringPart(std::string& out, std::string_view text, std::size_t from, std::size_t limit) {
  std::size_t size = out.size();
  const std::size_t end = from + std::min(limit, text.size() - std::min(from, text.size()));
  std::size_t i = from;
  while (i < end) {
    const std::size_t stop = std::min(end, i + kPiece);
    out.resize(size + (stop - i + kSlack) * kMaxGrowth + kSlack);
    char* begin = out.data();
    char* w = encodePiece(text, i, stop, begin + size);
    size = static_cast<std::size_t>(w - begin);
  }
  out.resize(size);
  return i;
}

std::string_view nonFiniteName(double number) { return std::isnan(number) ? "NaN" : number > 0 ? "+Inf" : "-Inf"; }

std::string formatJSONNumber(double number) {
  char buffer[64];
  const double magnitude = std::fabs(number);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string text(buffer, end);
  if (exponent || std::isnan(number)) {
    // Exponents are written with at least one digit: 1e-07 becomes 1e-7.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    return text;
  }
  // The same fewest digits, laid out in plain decimals: to_chars' fixed
  // notation would write every digit of the exact value instead, so
  // 1.2345678901234568e20 as 123456789012345683968 and not as
  // 123456789012345680000.
  const std::size_t e = text.find('e');
  int power = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), power);
  std::string digits = text.substr(0, e);
  std::erase_if(digits, [](char c) { return c < '0' || c > '9'; });
  std::string out = std::signbit(number) ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (power < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-power - 1), '0');
    out += digits;
  } else if (power + 1 >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(power + 1 - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(power + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(power + 1), std::string::npos);
  }
  return out;
}

bool TreeReader::peek(JSONKind& kind) const {
  constexpr JSONKind kKinds[] = {JSONKind::Null,   JSONKind::Bool,   JSONKind::Number,
                                 JSONKind::Number, JSONKind::Number, JSONKind::String,
                                 JSONKind::Array,  JSONKind::Object};  // json::kind's order
  kind = kKinds[static_cast<std::size_t>(next_->kind())];
  return true;
}

// The next member (with its key) or element of the innermost container, or
// false at its end, which leaves it.
bool TreeReader::step(std::string_view* key) {
  Level& top = levels_.back();
  const json::object* object = top.Container->if_object();
  if (top.Index == (object != nullptr ? object->size() : top.Container->get_array().size())) {
    levels_.pop_back();
    return false;
  }
  if (object != nullptr) {
    const json::key_value_pair& member = object->begin()[top.Index++];
    *key = member.key();
    next_ = &member.value();
  } else {
    next_ = &top.Container->get_array()[top.Index++];
  }
  return true;
}

}  // namespace quillory
