// The JSON reader against Boost.JSON's own parser on arbitrary bytes: both
// accept or both refuse, whole text and first value alike, and what they
// accept is the same value in every detail, except that doubles are compared
// with the correctly rounded reading of their text (Boost.JSON 1.81's own
// rounding is a bit off for some). Whatever is read encodes to text that
// reads back to the same value. The pull reader accepts and refuses the
// whole text as parseJSON does, with the same message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_reference.h"

namespace {

using namespace quillory;

[[noreturn]] void differ(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// What a string reads back as once encoded: itself, with U+FFFD in place of
// invalid UTF-8.
std::string readBack(std::string_view text) {
  std::optional<json::value> v = referenceParse(referenceJSONString(text), ReferenceMode::Whole);
  if (!v || !v->is_string()) differ("referenceJSONString", "writes a string that does not read back");
  return std::string(v->get_string());
}

// Whether b is what a reads back as once encoded: numbers may change kind
// (1.0 is written as 1) but not value, since the shortest form of a double
// reads back to that very double; invalid UTF-8 comes back as U+FFFD.
bool readsBackAs(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.kind() == b.kind()) return a == b;
    return a.to_number<double>() == b.to_number<double>();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::string:
      return b.get_string() == readBack(a.get_string());
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!readsBackAs(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      // Keys that differ only in invalid bytes become one key, which keeps
      // the place of the first and the value of the last.
      std::vector<std::pair<std::string, const json::value*>> members;
      for (const auto& member : a.get_object()) {
        std::string key = readBack(member.key());
        auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (same == members.end()) {
          members.emplace_back(std::move(key), &member.value());
        } else {
          same->second = &member.value();
        }
      }
      const json::object& y = b.get_object();
      if (members.size() != y.size()) return false;
      auto j = y.begin();
      for (const auto& [key, value] : members) {
        if (j->key() != key || !readsBackAs(*value, j->value())) return false;
        ++j;
      }
      return true;
    }
    default:
      return a == b;
  }
}

void check(std::string_view input, ReferenceMode mode) {
  Result<json::value> mine = mode == ReferenceMode::Whole ? parseJSON(input) : parseJSON(input, TrailingText::Ignored);
  std::optional<json::value> reference = referenceParse(input, mode);
  const char* name = mode == ReferenceMode::Whole ? "parseJSON" : "parseJSON, trailing text ignored,";
  if (static_cast<bool>(mine) != reference.has_value()) {
    differ(name, mine ? "accepts what Boost.JSON refuses" : "refuses what Boost.JSON accepts: " + mine.error().text());
  }
  if (!mine) return;
  if (std::string d = jsonDifference(*mine, *reference); !d.empty()) differ(name, "reads another value: " + d);

  Result<std::string> encoded = encodeJSON(*mine);
  if (!encoded) return;  // a number that is not finite
  Result<json::value> back = parseJSON(*encoded);
  if (!back) differ("encodeJSON", "writes text that does not read back: " + back.error().text());
  if (!readsBackAs(*mine, *back)) differ("encodeJSON", "does not read back to the same value");
}

void checkPull(std::string_view input) {
  Result<json::value> tree = parseJSON(input);
  std::string text(input);
  PullReader pull{std::span<char>(text)};
  const bool read = pull.skip() && pull.finish();
  if (read != static_cast<bool>(tree))
    differ("PullReader", read ? "accepts what parseJSON refuses" : "refuses what parseJSON accepts");
  if (!read && pull.error().text() != tree.error().text()) {
    differ("PullReader", "says " + pull.error().text() + " where parseJSON says " + tree.error().text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, ReferenceMode::Whole);
  check(input, ReferenceMode::FirstValue);
  checkPull(input);
  return 0;
}
