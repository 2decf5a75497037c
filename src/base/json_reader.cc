#include "base/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Up to 16 leading digits of p, which has at least 16 readable bytes.
int countDigits(const char* p) {
  int n = 0;
  while (n < 16 && isDigit(p[n])) ++n;
  return n;
}

std::uint64_t appendDigits(std::uint64_t m, const char* p, int n) {
  for (int i = 0; i < n; ++i) m = 10 * m + static_cast<unsigned>(p[i] - '0');
  return m;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* writeUTF8(char* w, std::uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Numbers are accepted and refused as Boost.JSON 1.81 does, step for step
// (the quick path for numbers with at least 33 bytes after the sign included),
// and the same overflow rules pick int64, uint64 or double. A double is the
// one nearest to the number's text, read by std::from_chars: Boost.JSON's own
// rounding (one multiplication by a power of ten) is off in the last bit for
// about one decimal in six, and an id sent twice in lines of other lengths
// could then be read as two different numbers.
bool scanNumber(const char*& p, const char* end, JSONNumber& out, json::error& error) {
  const auto fail = [&error](json::error e) {
    error = e;
    return false;
  };
  const char* const start = p;
  const bool negative = *p == '-';
  const char* q = p + (negative ? 1 : 0);
  std::uint64_t mantissa = 0;
  std::int64_t bias = 0;
  std::int64_t exponent = 0;
  bool negativeExponent = false;

  const auto finishInteger = [&] {
    if (negative) {
      out = {JSONNumber::Int64, static_cast<std::int64_t>(~mantissa + 1)};
    } else if (mantissa <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = {JSONNumber::Int64, static_cast<std::int64_t>(mantissa)};
    } else {
      out = {JSONNumber::UInt64, 0, mantissa};
    }
    p = q;
    return true;
  };
  const auto finishDouble = [&] {
    double value = 0;
    const auto [last, ec] = std::from_chars(start, q, value);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the range of doubles: infinity or zero, as Boost.JSON reads
      // it. The mantissa holds at most 20 digits and is not zero (a zero
      // is always in range), so the sign of the decimal exponent decides.
      const std::int64_t decimalExponent = bias + (negativeExponent ? -exponent : exponent);
      value = decimalExponent > 0 ? __builtin_inf() : 0.0;
      if (negative) value = -value;
    }
    out = {JSONNumber::Double, 0, 0, value};
    p = q;
    return true;
  };

  if (end - q >= 33) {
    int integerDigits = 0;
    if (*q != '0') {
      integerDigits = countDigits(q);
      if (integerDigits == 0) return fail(json::error::syntax);
      mantissa = appendDigits(0, q, integerDigits);
      q += integerDigits;
      if (integerDigits == 16) goto integerPart;
    } else {
      ++q;
    }
    if (*q != '.') {
      if ((*q | 32) == 'e') {
        ++q;
        goto exponentSign;
      }
      return finishInteger();
    }
    ++q;
    {
      const int fractionDigits = countDigits(q);
      if (fractionDigits == 0) return fail(json::error::syntax);
      if (integerDigits + fractionDigits >= 19) goto fractionFirst;
      mantissa = appendDigits(mantissa, q, fractionDigits);
      bias -= fractionDigits;
      q += fractionDigits;
    }
    if ((*q | 32) == 'e') {
      ++q;
      goto exponentSign;
    }
    if (isDigit(*q)) goto fractionDigits;
    return finishDouble();
  }

  // The first digit.
  if (q == end) return fail(json::error::incomplete);
  if (*q == '0') {
    ++q;
    goto afterInteger;
  }
  if (!isDigit(*q)) return fail(json::error::syntax);
  mantissa = static_cast<std::uint64_t>(*q - '0');
  ++q;

integerPart:
  for (;;) {
    if (q == end) return finishInteger();
    const char c = *q;
    if (!isDigit(c)) goto afterInteger;
    ++q;
    const bool overflow = negative
                              ? (mantissa > 922337203685477580ULL || (mantissa == 922337203685477580ULL && c > '8'))
                              : (mantissa > 1844674407370955161ULL || (mantissa == 1844674407370955161ULL && c > '5'));
    if (overflow) break;
    mantissa = 10 * mantissa + static_cast<std::uint64_t>(c - '0');
  }
  // The integer part no longer fits: further digits only scale it, and the
  // fraction is dropped.
  ++bias;
  for (;;) {
    if (q == end) return finishDouble();
    const char c = *q;
    if (isDigit(c)) {
      ++q;
      ++bias;
    } else if (c == '.') {
      ++q;
      break;
    } else if ((c | 32) == 'e') {
      ++q;
      goto exponentSign;
    } else {
      return finishDouble();
    }
  }
  if (q == end) return fail(json::error::incomplete);
  if (!isDigit(*q)) return fail(json::error::syntax);
  ++q;
skippedDigits:
  for (;;) {
    if (q == end) return finishDouble();
    const char c = *q;
    if (isDigit(c)) {
      ++q;
    } else if ((c | 32) == 'e') {
      ++q;
      goto exponentSign;
    } else {
      return finishDouble();
    }
  }

afterInteger:
  if (q == end) return finishInteger();
  if (*q == '.') {
    ++q;
  } else if ((*q | 32) == 'e') {
    ++q;
    goto exponentSign;
  } else {
    return finishInteger();
  }

fractionFirst:
  if (q == end) return fail(json::error::incomplete);
  if (!isDigit(*q)) return fail(json::error::syntax);

fractionDigits:
  for (;;) {
    if (q == end) return finishDouble();
    const char c = *q;
    if (isDigit(c)) {
      ++q;
      if (mantissa > 9007199254740991ULL) goto skippedDigits;  // 2^53 - 1
      --bias;
      mantissa = 10 * mantissa + static_cast<std::uint64_t>(c - '0');
    } else if ((c | 32) == 'e') {
      ++q;
      goto exponentSign;
    } else {
      return finishDouble();
    }
  }

exponentSign:
  if (q == end) return fail(json::error::incomplete);
  if (*q == '+') {
    ++q;
  } else if (*q == '-') {
    ++q;
    negativeExponent = true;
  }
  if (q == end) return fail(json::error::incomplete);
  if (!isDigit(*q)) return fail(json::error::syntax);
  exponent = *q - '0';
  ++q;
  // An exponent of any length is valid JSON. Past this bound the value is
  // infinity or zero whatever the digits before it, so it saturates there
  // instead of being refused (older Boost.JSON refused exponents beyond 32
  // bits; the number is still a number).
  constexpr std::int64_t kExponentBound = 1'000'000'000'000;
  while (q != end && isDigit(*q)) {
    if (exponent < kExponentBound) exponent = 10 * exponent + (*q - '0');
    ++q;
  }
  return finishDouble();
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
  char c;
  switch (p[1]) {
    case '"':
      c = '"';
      break;
    case '\\':
      c = '\\';
      break;
    case '/':
      c = '/';
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
      break;
    case 'u': {
      // The four hex digits at at, or -1 if one is not a hex digit. The
      // closing quote is not one, so reading stops at it.
      const auto hex4 = [](const char* at) {
        std::int32_t value = 0;
        for (int i = 0; i < 4; ++i) {
          const int v = hexValue(at[i]);
          if (v < 0) return -1;
          value = value * 16 + v;
        }
        return value;
      };
      std::int32_t cp = hex4(p + 2);
      if (cp < 0) return fail(json::error::expected_hex_digit);
      p += 6;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        // Half a pair (what a cut emoji leaves, and JavaScript writes) reads
        // as U+FFFD, as other readers take it; an escape after it that does
        // not complete it is read on its own.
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
    default:
      return fail(json::error::syntax);
  }
  *w++ = c;
  p += 2;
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

// A container being built: its kind and the values read in it so far.
struct Open {
  bool Object;
  std::size_t Count;
};

}  // namespace

// The pull reader's steps are inlined here whole: for a small message the
// calls between them would cost more than the steps.
[[gnu::flatten]] Result<json::value> readJSON(std::string_view text, TrailingText trailing) {
  PullReader in(text);
  unsigned char stackBuffer[4096];
  json::value_stack values(json::storage_ptr(), stackBuffer, sizeof stackBuffer);
  values.reset();
  // Kept from call to call (at most kMaxJSONDepth entries), so that a small
  // message costs no allocation for it.
  thread_local std::vector<Open> open;
  open.clear();
  PullReader::Value v;
  for (;;) {
    if (!in.next(v)) return in.error();
    switch (v.Type) {
      case PullReader::Kind::Object:
      case PullReader::Kind::Array:
        open.push_back({v.Type == PullReader::Kind::Object, 0});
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
      if (open.empty()) {
        if (trailing == TrailingText::Rejected && !in.finish()) return in.error();
        return values.release();
      }
      Open& top = open.back();
      if (top.Object) {
        std::string_view key;
        if (in.nextMember(key)) {
          values.push_key(key);
          ++top.Count;
          break;
        }
      } else if (in.nextElement()) {
        ++top.Count;
        break;
      }
      if (in.failed()) return in.error();
      if (top.Object) {
        values.push_object(top.Count);
      } else {
        values.push_array(top.Count);
      }
      open.pop_back();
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
inline bool PullReader::expect(char c) {
  if (!more()) return false;
  return *p_ == c || fail(json::error::syntax);
}

bool PullReader::peek(Kind& kind) {
  if (!more()) return false;
  switch (*p_) {
    case '{':
      kind = Kind::Object;
      return true;
    case '[':
      kind = Kind::Array;
      return true;
    case '"':
      kind = Kind::String;
      return true;
    case 't':
    case 'f':
      kind = Kind::Bool;
      return true;
    case 'n':
      kind = Kind::Null;
      return true;
    default:
      if (*p_ == '-' || isDigit(*p_)) {
        kind = Kind::Number;
        return true;
      }
      return fail(json::error::syntax);
  }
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

bool PullReader::number(JSONNumber& out) { return more() && readNumber(out); }

// Any other byte than a sign or a digit is refused by scanNumber.
bool PullReader::readNumber(JSONNumber& out) {
  const char* p = p_;
  json::error error = json::error::syntax;
  if (!scanNumber(p, end_, out, error)) return fail(error);
  p_ = const_cast<char*>(p);  // only ever moved forward within the text
  return true;
}

bool PullReader::string(std::string_view& out) { return expect('"') && readString(out, false); }

// p_ is at the opening quote. Escapes are decoded over the escaped bytes (in
// a shared text, into the reader's own buffer): the write position never
// passes the read position, and bytes after the closing quote are never
// written.
bool PullReader::readString(std::string_view& out, bool key) {
  char* const start = ++p_;
  const char* stop = scanString(p_, end_);
  if (stop == end_) return fail(json::error::incomplete);
  if (*stop == '"') {
    p_ = const_cast<char*>(stop) + 1;
    out = std::string_view(start, static_cast<std::size_t>(stop - start));
  } else {
    if (*stop != '\\') return fail(json::error::syntax);
    // A string that never ends is incomplete, whatever is in it.
    const char* close = findClosingQuote(start, stop, end_);
    if (close == end_) return fail(json::error::incomplete);
    char* decoded = start;
    char* w = const_cast<char*>(stop);
    if (shared_) {
      // The first escape in a text that is not ours to write: this string
      // is decoded into a buffer of our own and the rest of the text copied
      // after it, where the strings that follow are decoded in place.
      const auto plain = static_cast<std::size_t>(stop - start);
      copy_.reset(new char[static_cast<std::size_t>(end_ - start) + kBlockSlack]);
      decoded = copy_.get();
      std::memcpy(decoded, start, plain);
      w = decoded + plain;
    }
    const char* r = stop;
    for (;;) {
      // r is at a backslash.
      if (!decodeEscape(r, w, close, error_)) return fail(error_);
      w = movePlain(r, w, close, shared_);
      if (r == close) break;
      if (*r != '\\') return fail(json::error::syntax);
    }
    out = std::string_view(decoded, static_cast<std::size_t>(w - decoded));
    if (shared_) {
      const auto rest = static_cast<std::size_t>(end_ - close);
      std::memcpy(w, close, rest);
      p_ = w + 1;
      end_ = w + rest;
      shared_ = false;
    } else {
      p_ = const_cast<char*>(close) + 1;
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
  levels_.push_back({object, true});
  return true;
}

bool PullReader::next(Value& out) {
  if (!more()) return false;
  switch (*p_) {
    case '{':
      out.Type = Kind::Object;
      return enter(true);
    case '[':
      out.Type = Kind::Array;
      return enter(false);
    case '"':
      out.Type = Kind::String;
      return readString(out.Text, false);
    case 't':
      out.Type = Kind::Bool;
      out.Flag = true;
      return readLiteral("true");
    case 'f':
      out.Type = Kind::Bool;
      out.Flag = false;
      return readLiteral("false");
    case 'n':
      out.Type = Kind::Null;
      return readLiteral("null");
    default:
      out.Type = Kind::Number;
      return readNumber(out.Number);
  }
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
  Level& level = levels_.back();
  if (level.First) {
    level.First = false;
    return true;
  }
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
