// JSON for the whole program: parsing messages into Boost.JSON values (with
// the reader of json_reader.h), the one encoder through which every byte of
// JSON output passes, and RecordReader, which reads a parsed object by key
// with the decoding rules of json_decode.h. Safe to call from any thread.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillory {

namespace json = boost::json;

// Deepest nesting accepted before a text is rejected as malformed.
constexpr std::size_t kMaxJSONDepth = 10000;

enum class TrailingText { Rejected, Ignored };

// Parses the JSON value at the start of text: with TrailingText::Rejected only
// white space may follow it, with TrailingText::Ignored anything may. Invalid
// UTF-8 inside strings is accepted; the encoder writes it back as U+FFFD.
// Numbers become int64 when they fit, else uint64, else the double nearest
// to them (1e400 is infinity); a repeated key keeps its first place and its
// last value.
[[nodiscard]] Result<json::value> parseJSON(std::string_view text, TrailingText trailing = TrailingText::Rejected);

// Compact JSON with members in the order they were built; <, > and & as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
// Fails only for a number that is not finite.
[[nodiscard]] Result<std::string> encodeJSON(const json::value& value);

// Appends text as a JSON string literal, quotes included.
void appendJSONString(std::string& out, std::string_view text);
// Appends the escaped form of text from byte from on, without quotes, for
// about limit bytes of text (a character is never split), and returns where
// it stopped. Calls that carry on from there until text.size() append what
// appendJSONString writes between its quotes, so a large text can be written
// a piece at a time.
std::size_t appendJSONStringPart(std::string& out, std::string_view text, std::size_t from, std::size_t limit);

// The shortest text that reads back as the same double: plain decimals, or
// exponent form (1e+21, 1e-7) at magnitudes of 1e21 and above or below 1e-6;
// "inf", "-inf" and "nan" for the numbers JSON cannot hold.
std::string formatJSONNumber(double number);

// The path of member key of the record at path in decode errors: "key" for the
// whole answer's (an empty path), else "path.key".
std::string childPath(const std::string& path, std::string_view key);

// Reads the members of a parsed object by key, with the rules and the
// mismatch texts of json_decode.h; the first mismatch is kept.
class RecordReader {
 public:
  RecordReader(const json::value& value, std::string path);

  void string(std::string_view key, std::string& out);
  void boolean(std::string_view key, bool& out);

  // Calls decode(const json::value&, std::string path) -> Result<void> for a
  // member that is present and not null.
  template <class F>
  void nested(std::string_view key, F&& decode) {
    const json::value* v = member(key);
    if (v == nullptr) return;
    Result<void> r = decode(*v, childPath(path_, key));
    if (!r) error_ = r.error().text();
  }

  // For an array member: calls decodeEach(const json::value&, std::string path)
  // for each element in order, up to the first that fails.
  template <class F>
  void array(std::string_view key, F&& decodeEach) {
    const json::value* v = member(key);
    if (v == nullptr || !isArray(key, *v)) return;
    for (const json::value& element : v->get_array()) {
      Result<void> r = decodeEach(element, childPath(path_, key));
      if (!r) {
        error_ = r.error().text();
        return;
      }
    }
  }

  // Success, or the first type mismatch met.
  [[nodiscard]] Result<void> status() const {
    if (!error_.empty()) return Error(error_);
    return ok();
  }

 private:
  const json::value* member(std::string_view key) const;
  template <class T>
  void read(std::string_view key, T& out);
  bool isArray(std::string_view key, const json::value& v);

  const json::object* object_ = nullptr;
  std::string path_;
  std::string error_;
};

// The JSON type name used in decode errors: "string", "number", "object", ...
std::string_view jsonTypeName(const json::value& value);

// The text of every decode error for a value of the wrong type:
// "json: cannot unmarshal <got> into field <path> of type <want>", or "into
// record of type <want>" for the whole answer (an empty path).
std::string unmarshalError(std::string_view got, const std::string& path, std::string_view want);

}  // namespace quillory
