#include "base/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillory {

namespace {

// Bytes that end a run of plain string bytes: the quote, the backslash and
// the control characters, which are not allowed raw inside a string.
constexpr auto kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

// The byte each one-byte escape stands for, by the letter after the
// backslash; 0 for the letters that are not one.
constexpr auto kUnescaped = [] {
  std::array<char, 256> bytes{};
  const std::string_view letters = "\"\\/bfnrt";
  const std::string_view decoded = "\"\\/\b\f\n\r\t";
  for (std::size_t i = 0; i < letters.size(); ++i) bytes[static_cast<unsigned char>(letters[i])] = decoded[i];
  return bytes;
}();

// The kind of value that each byte starts, where one does.
constexpr auto kStarts = [] {
  using Kind = PullReader::Kind;
  std::array<std::optional<Kind>, 256> kinds{};
  kinds['{'] = Kind::Object;
  kinds['['] = Kind::Array;
  kinds['"'] = Kind::String;
  kinds['t'] = Kind::Bool;
  kinds['f'] = Kind::Bool;
  kinds['n'] = Kind::Null;
  kinds['-'] = Kind::Number;
  for (int c = '0'; c <= '9'; ++c) kinds[c] = Kind::Number;
  return kinds;
}();

// The first byte in [p, end) that ends a plain run, or end.
const char* scanString(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  const auto stops = [&](__m128i v) {
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // max(v, 0x1F) == 0x1F exactly for the bytes below 0x20.
    return _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
  };
  while (end - p >= 32) {
    const __m128i a = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128i b = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(a)) | (static_cast<unsigned>(_mm_movemask_epi8(b)) << 16);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  while (end - p >= 16) {
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  // Eight bytes at a time: a word with no quote, backslash or control byte is
  // skipped whole; otherwise the bytes are looked at one by one.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t hit =
        hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh);
    if (hit != 0) break;
    p += 8;
  }
#endif
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The lead byte marks the length (ASCII has no mark); every byte after it
// holds six bits of cp.
char* writeUTF8(char* w, std::uint32_t cp) {
  const int n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  w[0] = static_cast<char>((n == 1 ? 0 : 0xFF00 >> n) | (cp >> (6 * (n - 1))));
  for (int k = 1; k < n; ++k) w[k] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3F));
  return w + n;
}

// A number is the JSON grammar's: where a digit must come, the text's end
// makes it incomplete and any other byte a syntax error. A whole number is an
// int64 when it fits, else a uint64 when it fits and is not negative; any
// other number is the double nearest to its text, read by std::from_chars:
// Boost.JSON's own rounding (one multiplication by a power of ten) is off in
// the last bit for about one decimal in six, and an id sent twice in lines
// of other lengths could then be read as two different numbers.
bool scanNumber(const char*& p, const char* end, JSONNumber& out, json::error& error) {
  const char* const start = p;
  const bool negative = *p == '-';
  const char* q = p + (negative ? 1 : 0);
  const auto digitComes = [&] {
    if (q != end && isDigit(*q)) return true;
    error = q == end ? json::error::incomplete : json::error::syntax;
    return false;
  };

  if (!digitComes()) return false;
  const char* const digits = q;
  std::uint64_t whole = 0;
  if (*q == '0') {
    ++q;
  } else {
    for (; q != end && isDigit(*q); ++q) whole = 10 * whole + static_cast<unsigned>(*q - '0');
  }
  const char* const point = q;
  if (q != end && *q == '.') {
    ++q;
    if (!digitComes()) return false;
    while (q != end && isDigit(*q)) ++q;
  }
  const char* const mantissaEnd = q;
  std::int64_t exponent = 0;
  if (q != end && (*q | 32) == 'e') {
    ++q;
    const bool negativeExponent = q != end && *q == '-';
    if (q != end && (*q == '+' || *q == '-')) ++q;
    if (!digitComes()) return false;
    // An exponent of any length is valid JSON. Past this bound the value is
    // infinity or zero whatever the digits before it, so it saturates there
    // instead of being refused (older Boost.JSON refused exponents beyond 32
    // bits; the number is still a number).
    constexpr std::int64_t kExponentBound = 1'000'000'000'000;
    for (; q != end && isDigit(*q); ++q) {
      if (exponent < kExponentBound) exponent = 10 * exponent + (*q - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  p = q;

  // A whole number (nothing after its digits) of twenty digits may be more
  // than a uint64 holds, one of fewer never is.
  const auto length = static_cast<std::size_t>(point - digits);
  if (q == point && (length < 20 || (length == 20 && std::memcmp(digits, "18446744073709551615", 20) <= 0))) {
    if (!negative && whole > static_cast<std::uint64_t>(INT64_MAX)) {
      out = {JSONNumber::UInt64, 0, whole};
      return true;
    }
    if (!negative || whole <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out = {JSONNumber::Int64, static_cast<std::int64_t>(negative ? ~whole + 1 : whole)};
      return true;
    }
  }
  double value = 0;
  if (std::from_chars(start, q, value).ec == std::errc::result_out_of_range) {
    // Beyond the range of doubles (a number of zeros is not): infinity when
    // its first significant digit stands above the units, else zero, as
    // Boost.JSON reads it.
    const char* first = std::find_if(digits, mantissaEnd, [](char c) { return c >= '1' && c <= '9'; });
    const std::int64_t place = exponent + (first < point ? point - first - 1 : point - first);
    value = place > 0 ? __builtin_inf() : 0.0;
    if (negative) value = -value;
  }
  out = {JSONNumber::Double, 0, 0, value};
  return true;
}

// The quote that ends the string whose first backslash is at stop: the first
// quote after it not escaped by an odd run of backslashes, or end.
const char* findClosingQuote(const char* start, const char* stop, const char* end) {
  const char* p = stop;
  for (;;) {
    const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (hit == nullptr) return end;
    const char* quote = static_cast<const char*>(hit);
    std::size_t backslashes = 0;
    while (quote - backslashes > start && quote[-static_cast<std::ptrdiff_t>(backslashes) - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    p = quote + 1;
  }
}

// p is at a backslash inside a string that ends at close; the escape's
// bytes are written at w.
bool decodeEscape(const char*& p, char*& w, const char* close, json::error& error) {
  const auto fail = [&error](json::error e) {
    error = e;
    return false;
  };
  if (close - p < 2) return fail(json::error::syntax);
  if (const char c = kUnescaped[static_cast<unsigned char>(p[1])]; c != 0) {
    *w++ = c;
    p += 2;
    return true;
  }
  if (p[1] != 'u') return fail(json::error::syntax);
  // The four hex digits at at, or -1 if one before close is not a hex digit.
  const auto hex4 = [close](const char* at) {
    unsigned value = 0;
    const std::from_chars_result read = std::from_chars(at, close - at < 4 ? close : at + 4, value, 16);
    return read.ptr - at == 4 ? static_cast<std::int32_t>(value) : -1;
  };
  std::int32_t cp = hex4(p + 2);
  if (cp < 0) return fail(json::error::expected_hex_digit);
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Half a pair (what a cut emoji leaves, and JavaScript writes) reads as
    // U+FFFD, as other readers take it; an escape after it that does not
    // complete it is read on its own.
    const std::int32_t low = cp <= 0xDBFF && close - p >= 2 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      cp = 0xFFFD;
    }
  }
  w = writeUTF8(w, static_cast<std::uint32_t>(cp));
  return true;
}

// Room past a decoded string in a buffer of its own for a whole
// sixteen-byte store.
constexpr std::size_t kBlockSlack = 16;

// Copies the plain bytes at r to w until a backslash, a control byte or
// close, and returns the new write position; r is left at the byte that
// stopped the copy. w is either in the same text, never after r, or (apart)
// in another buffer with kBlockSlack bytes of room past the decoded bytes.
char* movePlain(const char*& r, char* w, const char* close, [[maybe_unused]] bool apart) {
#if defined(__SSE2__)
  // Sixteen bytes at a time when a whole block stored never reaches bytes
  // not yet read: in another buffer, or once the write position lags
  // sixteen bytes behind. Escapes only shrink, so in a long text with many
  // of them that is the usual case after the first few.
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (close - r >= 16 && (apart || r - w >= 16)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) {
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      r += plain;
      return w + plain;
    }
    r += 16;
    w += 16;
  }
#endif
  const char* stop = scanString(r, close);
  std::memmove(w, r, static_cast<std::size_t>(stop - r));
  w += stop - r;
  r = stop;
  return w;
}

}  // namespace

// The pull reader's steps are inlined here whole: for a small message the
// calls between them would cost more than the steps.
[[gnu::flatten]] Result<json::value> parseJSON(std::string_view text, TrailingText trailing) {
  PullReader in(text);
  unsigned char stackBuffer[4096];
  json::value_stack values(json::storage_ptr(), stackBuffer, sizeof stackBuffer);
  values.reset();
  PullReader::Value v;
  for (;;) {
    if (!in.next(v)) return in.error();
    switch (v.Type) {
      case PullReader::Kind::Object:
      case PullReader::Kind::Array:
        break;
      case PullReader::Kind::String:
        values.push_string(v.Text);
        break;
      case PullReader::Kind::Bool:
        values.push_bool(v.Flag);
        break;
      case PullReader::Kind::Null:
        values.push_null();
        break;
      case PullReader::Kind::Number:
        switch (v.Number.Type) {
          case JSONNumber::Int64:
            values.push_int64(v.Number.Int);
            break;
          case JSONNumber::UInt64:
            values.push_uint64(v.Number.Unsigned);
            break;
          case JSONNumber::Double:
            values.push_double(v.Number.Real);
            break;
        }
        break;
    }
    // The next value of the innermost open container, or its end, which
    // completes it as a value of the one around it.
    for (;;) {
      if (in.depth() == 0) {
        if (trailing == TrailingText::Rejected && !in.finish()) return in.error();
        return values.release();
      }
      const PullReader::Level top = in.innermost();
      std::string_view key;
      if (top.Object ? in.nextMember(key) : in.nextElement()) {
        if (top.Object) values.push_key(key);
        break;
      }
      if (in.failed()) return in.error();
      if (top.Object) {
        values.push_object(top.Count);
      } else {
        values.push_array(top.Count);
      }
    }
  }
}

bool PullReader::fail(json::error error) {
  if (!failed_) {
    failed_ = true;
    error_ = error;
  }
  p_ = end_;
  return false;
}

Error PullReader::error() const { return Error(json::make_error_code(error_).message()); }

inline void PullReader::skipWhite() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Past white space to the next byte: false at a fault or at the text's end.
inline bool PullReader::more() {
  if (failed_) return false;
  skipWhite();
  return p_ != end_ || fail(json::error::incomplete);
}

// The next value starts with c.
inline bool PullReader::expect(char c) { return more() && (*p_ == c || fail(json::error::syntax)); }

bool PullReader::peek(Kind& kind) {
  if (!more()) return false;
  const std::optional<Kind> starting = kStarts[static_cast<unsigned char>(*p_)];
  if (!starting) return fail(json::error::syntax);
  kind = *starting;
  return true;
}

bool PullReader::readLiteral(std::string_view word) {
  const auto available = static_cast<std::size_t>(end_ - p_);
  const std::size_t n = std::min(available, word.size());
  if (std::memcmp(p_, word.data(), n) != 0) return fail(json::error::syntax);
  if (n < word.size()) return fail(json::error::incomplete);
  p_ += n;
  return true;
}

bool PullReader::null() { return expect('n') && readLiteral("null"); }

bool PullReader::boolean(bool& out) {
  if (!more()) return false;
  out = *p_ == 't';
  return readLiteral(out ? "true" : "false");
}

bool PullReader::number(JSONNumber& out) { return more() && readNumber(out); }

// Any other byte than a sign or a digit is refused by scanNumber.
bool PullReader::readNumber(JSONNumber& out) {
  json::error error = json::error::syntax;
  return scanNumber(p_, end_, out, error) || fail(error);
}

bool PullReader::string(std::string_view& out) { return expect('"') && readString(out, false); }

// p_ is at the opening quote. Escapes are decoded over the escaped bytes (in
// a text not ours to write, into the reader's own buffer): the write
// position never passes the read position, and bytes after the closing
// quote are never written.
bool PullReader::readString(std::string_view& out, bool key) {
  const char* const start = ++p_;
  const char* stop = scanString(p_, end_);
  if (stop == end_) return fail(json::error::incomplete);
  if (*stop == '"') {
    p_ = stop + 1;
    out = std::string_view(start, static_cast<std::size_t>(stop - start));
  } else {
    if (*stop != '\\') return fail(json::error::syntax);
    // A string that never ends is incomplete, whatever is in it.
    const char* close = findClosingQuote(start, stop, end_);
    if (close == end_) return fail(json::error::incomplete);
    const bool apart = text_ == nullptr;
    char* decoded;
    char* w;
    if (apart) {
      // The first escape in a text that is not ours to write: this string
      // is decoded into a buffer of our own and the rest of the text copied
      // after it, where the strings that follow are decoded in place.
      const auto plain = static_cast<std::size_t>(stop - start);
      copy_.reset(new char[static_cast<std::size_t>(end_ - start) + kBlockSlack]);
      decoded = copy_.get();
      std::memcpy(decoded, start, plain);
      w = decoded + plain;
    } else {
      decoded = writable(start);
      w = writable(stop);
    }
    const char* r = stop;
    for (;;) {
      // r is at a backslash.
      if (!decodeEscape(r, w, close, error_)) return fail(error_);
      w = movePlain(r, w, close, apart);
      if (r == close) break;
      if (*r != '\\') return fail(json::error::syntax);
    }
    out = std::string_view(decoded, static_cast<std::size_t>(w - decoded));
    if (apart) {
      const auto rest = static_cast<std::size_t>(end_ - close);
      std::memcpy(w, close, rest);
      p_ = w + 1;
      end_ = w + rest;
      text_ = w;
    } else {
      p_ = close + 1;
    }
  }
  if (out.size() > json::string::max_size()) {
    return fail(key ? json::error::key_too_large : json::error::string_too_large);
  }
  return true;
}

// p_ is at the bracket or brace.
bool PullReader::enter(bool object) {
  if (levels_.size() == kMaxJSONDepth) return fail(json::error::too_deep);
  ++p_;
  levels_.push_back({object, 0});
  return true;
}

bool PullReader::next(Value& out) {
  if (!peek(out.Type)) return false;
  switch (out.Type) {
    case Kind::Object:
    case Kind::Array:
      return enter(out.Type == Kind::Object);
    case Kind::String:
      return readString(out.Text, false);
    case Kind::Bool:
      out.Flag = *p_ == 't';
      return readLiteral(out.Flag ? "true" : "false");
    case Kind::Null:
      return readLiteral("null");
    case Kind::Number:
      break;
  }
  return readNumber(out.Number);
}

bool PullReader::beginObject() { return expect('{') && enter(true); }
bool PullReader::beginArray() { return expect('[') && enter(false); }

// Past the comma before the innermost container's next value: false at its
// end (read, close) or at a fault.
bool PullReader::nextValue(char close) {
  if (!more()) return false;
  if (*p_ == close) {
    ++p_;
    levels_.pop_back();
    return false;
  }
  if (levels_.back().Count++ == 0) return true;
  if (*p_ != ',') return fail(json::error::syntax);
  ++p_;
  return true;
}

bool PullReader::nextElement() { return nextValue(']'); }

bool PullReader::nextMember(std::string_view& key) {
  if (!nextValue('}') || !expect('"') || !readString(key, true) || !expect(':')) return false;
  ++p_;
  return true;
}

bool PullReader::skip() {
  const std::size_t depth = levels_.size();
  Value value;
  std::string_view key;
  if (!next(value)) return false;
  while (levels_.size() > depth) {
    // Inside a container being skipped: its next value, or its end.
    if (levels_.back().Object ? nextMember(key) : nextElement()) {
      if (!next(value)) return false;
    } else if (failed_) {
      return false;
    }
  }
  return true;
}

bool PullReader::finish() {
  if (failed_) return false;
  skipWhite();
  return p_ == end_ || fail(json::error::extra_data);
}

}  // namespace quillory
