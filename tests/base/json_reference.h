// Boost.JSON's own parser with the program's options, the reference that the
// hand-written reader is checked against, and a comparison stricter than
// json::value's operator== (kinds, double bits and member order all count).
// The reference takes everything from Boost.JSON except the bits of doubles:
// Boost.JSON 1.81 rounds about one decimal in six to a neighbour of the
// nearest double, so each double is read again from its own text with
// std::from_chars, which rounds correctly.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quillory {

enum class ReferenceMode { Whole, FirstValue };

// The double nearest to a JSON number's text; beyond the range of doubles,
// what Boost.JSON reads there (an infinity, or a zero of the number's sign).
inline double referenceDouble(std::string_view text, double boostValue) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return boostValue;
  return value;
}

// Boost.JSON's own value-building handler, with each double taken from its text.
struct ReferenceHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack Stack;
  std::string Number;  // the first parts of a number split across writes

  using error_code = boost::system::error_code;
  using string_view = json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    Stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    Stack.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    Stack.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    Stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    Stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    Stack.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    Number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    Number.clear();
    Stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    Number.clear();
    Stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    Number.append(s.data(), s.size());
    Stack.push_double(referenceDouble(Number, d));
    Number.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    Stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    Stack.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// text with every exponent of more than six significant digits outside strings
// written as 999999: the number is then infinity or zero either way, and
// Boost.JSON 1.81 refuses exponents beyond 32 bits that 1.83 reads (both
// versions agree on the shortened text).
inline std::string saturatedExponents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (inString) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    const bool afterNumber = i > 0 && ((text[i - 1] >= '0' && text[i - 1] <= '9') || text[i - 1] == '.');
    if ((c != 'e' && c != 'E') || !afterNumber) continue;
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) out.push_back(text[j++]);
    std::size_t digits = j;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::size_t significant = j;
    while (significant < digits && text[significant] == '0') ++significant;
    if (digits - significant > 6) {
      out.append("999999");
    } else {
      out.append(text.substr(j, digits - j));
    }
    i = digits - 1;
  }
  return out;
}

// text with every escaped surrogate that is not half of an escaped pair
// written as \ufffd, which the program reads it as (Boost.JSON refuses it).
inline std::string replacedLoneSurrogates(std::string_view text) {
  const auto escape = [&text](std::size_t at, unsigned& unit) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const char h = text[k];
      const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (v < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(v);
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      continue;
    }
    unsigned unit = 0;
    unsigned low = 0;
    if (escape(i, unit) && unit >= 0xD800 && unit <= 0xDFFF) {
      if (unit <= 0xDBFF && escape(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out.append("\\ufffd");
        i += 5;
      }
      continue;
    }
    out.push_back(c);
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == '"') {
      inString = false;
    }
  }
  return out;
}

// What json::parse (Whole) or a stream_parser given the text and then
// finished (FirstValue) reads, with the doubles correctly rounded.
inline std::optional<json::value> referenceParse(std::string_view original, ReferenceMode mode) {
  const std::string saturated = saturatedExponents(replacedLoneSurrogates(original));
  const std::string_view text = saturated;
  json::parse_options options;
  options.max_depth = kMaxJSONDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<ReferenceHandler> parser(options);
  parser.handler().Stack.reset();
  boost::system::error_code ec;
  if (mode == ReferenceMode::Whole) {
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) return std::nullopt;  // extra data
  } else {
    parser.write_some(true, text.data(), text.size(), ec);
    if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  }
  if (ec || !parser.done()) return std::nullopt;
  return parser.handler().Stack.release();
}

// Empty when a and b are the same in every detail, else what differs first.
// Walks without recursion: values nest up to kMaxJSONDepth deep.
inline std::string jsonDifference(const json::value& a, const json::value& b) {
  std::vector<std::pair<const json::value*, const json::value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) {
      return "kind " + std::string(json::to_string(x->kind())) + " vs " + std::string(json::to_string(y->kind()));
    }
    switch (x->kind()) {
      case json::kind::null:
        break;
      case json::kind::bool_:
      case json::kind::int64:
      case json::kind::uint64:
        if (*x != *y) return "value " + json::serialize(*x) + " vs " + json::serialize(*y);
        break;
      case json::kind::double_: {
        const double p = x->get_double();
        const double q = y->get_double();
        if (std::memcmp(&p, &q, sizeof p) != 0) return "double " + json::serialize(*x) + " vs " + json::serialize(*y);
        break;
      }
      case json::kind::string:
        if (x->get_string() != y->get_string()) return "string " + json::serialize(*x) + " vs " + json::serialize(*y);
        break;
      case json::kind::array: {
        const json::array& p = x->get_array();
        const json::array& q = y->get_array();
        if (p.size() != q.size()) return "array size " + std::to_string(p.size()) + " vs " + std::to_string(q.size());
        for (std::size_t i = 0; i < p.size(); ++i) pending.emplace_back(&p[i], &q[i]);
        break;
      }
      case json::kind::object: {
        const json::object& p = x->get_object();
        const json::object& q = y->get_object();
        if (p.size() != q.size()) return "object size " + std::to_string(p.size()) + " vs " + std::to_string(q.size());
        auto j = q.begin();
        for (auto i = p.begin(); i != p.end(); ++i, ++j) {
          if (i->key() != j->key()) return "key " + std::string(i->key()) + " vs " + std::string(j->key());
          pending.emplace_back(&i->value(), &j->value());
        }
        break;
      }
    }
  }
  return "";
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is invalid.
inline std::size_t referenceUTF8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    n = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    n = 4;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  const unsigned char b1 = byte(i + 1);
  if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
  if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
  if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
  if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
  return n;
}

// The encoder's rules one byte at a time, to check the fast encoder against.
inline std::string referenceJSONString(std::string_view text) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = referenceUTF8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace quillory
