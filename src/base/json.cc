#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "base/json_reader.h"

namespace quillory {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4;
  else return 0;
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

Result<void> appendValue(std::string& out, const json::value& v);

Result<void> appendObject(std::string& out, const json::object& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& member : o) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, member.key());
    out.push_back(':');
    if (Result<void> r = appendValue(out, member.value()); !r) return r;
  }
  out.push_back('}');
  return ok();
}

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
        return Error("json: unsupported value: " + std::string(v.get_double() > 0 ? "+Inf" : std::isnan(v.get_double()) ? "NaN" : "-Inf"));
      }
      out += formatJSONNumber(v.get_double());
      return ok();
    case json::kind::string:
      appendJSONString(out, v.get_string());
      return ok();
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::value& element : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (Result<void> r = appendValue(out, element); !r) return r;
      }
      out.push_back(']');
      return ok();
    }
    case json::kind::object:
      return appendObject(out, v.get_object());
  }
  return ok();
}

}  // namespace

Result<json::value> parseJSON(std::string_view text) { return readJSON(text, TrailingText::Rejected); }

Result<json::value> parseFirstJSON(std::string_view text) { return readJSON(text, TrailingText::Ignored); }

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

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy runs of plain bytes in one piece: long document texts are mostly that.
    std::size_t run = i;
    while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(text, i);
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
      out.append(text.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

std::string formatJSONNumber(double number) {
  char buffer[64];
  const double magnitude = std::fabs(number);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, end);
  // Exponents are written with at least one digit: 1e-07 becomes 1e-7.
  if (exponent) {
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

void sortKeys(json::value& value) {
  if (value.is_array()) {
    for (json::value& element : value.get_array()) sortKeys(element);
    return;
  }
  if (!value.is_object()) return;
  json::object& object = value.get_object();
  std::vector<std::pair<std::string, json::value>> members;
  members.reserve(object.size());
  for (auto& member : object) members.emplace_back(std::string(member.key()), std::move(member.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  object.clear();
  for (auto& [key, v] : members) {
    sortKeys(v);
    object.emplace(key, std::move(v));
  }
}

std::string_view jsonTypeName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

RecordReader::RecordReader(const json::value& value, std::string path) : path_(std::move(path)) {
  if (value.is_object()) {
    object_ = &value.get_object();
  } else if (!value.is_null()) {
    error_ = "json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into " +
             (path_.empty() ? std::string("record") : "field " + path_) + " of type object";
  }
}

const json::value* RecordReader::member(std::string_view key) {
  if (object_ == nullptr || !error_.empty()) return nullptr;
  const json::value* v = object_->if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string RecordReader::childPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void RecordReader::mismatch(std::string_view key, const json::value& v, std::string_view want) {
  if (!error_.empty()) return;
  error_ = "json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into field " + childPath(key) + " of type " +
           std::string(want);
}

void RecordReader::string(std::string_view key, std::string& out) {
  const json::value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "string");
  out.assign(v->get_string().data(), v->get_string().size());
}

void RecordReader::boolean(std::string_view key, bool& out) {
  const json::value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_bool()) return mismatch(key, *v, "bool");
  out = v->get_bool();
}

void RecordReader::number(std::string_view key, double& out) {
  const json::value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_number()) return mismatch(key, *v, "number");
  out = v->to_number<double>();
}

void RecordReader::integer(std::string_view key, int64_t& out) {
  const json::value* v = member(key);
  if (v == nullptr) return;
  if (v->is_int64()) {
    out = v->get_int64();
  } else {
    mismatch(key, *v, "int64");
  }
}

Result<void> RecordReader::status() const {
  if (!error_.empty()) return Error(error_);
  return ok();
}

}  // namespace quillory
