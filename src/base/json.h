// JSON for the whole program: parsing messages into Boost.JSON values (with
// the reader of json_reader.h), the one encoder through which every byte of
// JSON output passes. Safe to call from any thread.
#pragma once

#include <boost/json.hpp>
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
// How error texts and printed ids name a number that is not finite: "NaN",
// "+Inf" or "-Inf".
std::string_view nonFiniteName(double number);

}  // namespace quillory
