// Boost.JSON's own parser with the program's options, the reference that the
// hand-written reader is checked against, and a comparison stricter than
// json::value's operator== (kinds, double bits and member order all count).
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillory {

enum class ReferenceMode { Whole, FirstValue };

inline std::optional<json::value> referenceParse(std::string_view text, ReferenceMode mode) {
  json::parse_options options;
  options.max_depth = kMaxJSONDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  if (mode == ReferenceMode::Whole) {
    json::value v = json::parse(text, ec, json::storage_ptr(), options);
    if (ec) return std::nullopt;
    return v;
  }
  json::stream_parser parser(json::storage_ptr(), options);
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return std::nullopt;
  return parser.release();
}

// Empty when a and b are the same in every detail, else the path to the
// first difference and what differs there.
inline std::string jsonDifference(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) {
    return std::string() + ": kind " + std::string(json::to_string(a.kind())) + " vs " + std::string(json::to_string(b.kind()));
  }
  switch (a.kind()) {
    case json::kind::null:
      return "";
    case json::kind::bool_:
      return a.get_bool() == b.get_bool() ? "" : std::string() + ": bool";
    case json::kind::int64:
      return a.get_int64() == b.get_int64() ? "" : std::string() + ": int64 " + json::serialize(a) + " vs " + json::serialize(b);
    case json::kind::uint64:
      return a.get_uint64() == b.get_uint64() ? "" : std::string() + ": uint64 " + json::serialize(a) + " vs " + json::serialize(b);
    case json::kind::double_: {
      const double x = a.get_double();
      const double y = b.get_double();
      return std::memcmp(&x, &y, sizeof x) == 0 ? "" : std::string() + ": double " + json::serialize(a) + " vs " + json::serialize(b);
    }
    case json::kind::string:
      return a.get_string() == b.get_string() ? "" : std::string() + ": string";
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size()) return std::string() + ": array size";
      for (std::size_t i = 0; i < x.size(); ++i) {
        std::string d = jsonDifference(x[i], y[i]);
        if (!d.empty()) return "[" + std::to_string(i) + "]" + d;
      }
      return "";
    }
    case json::kind::object: {
      const json::object& x = a.get_object();
      const json::object& y = b.get_object();
      if (x.size() != y.size()) return std::string() + ": object size";
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end(); ++i, ++j) {
        if (i->key() != j->key()) return std::string() + ": key " + std::string(i->key()) + " vs " + std::string(j->key());
        std::string d = jsonDifference(i->value(), j->value());
        if (!d.empty()) return "." + std::string(i->key()) + d;
      }
      return "";
    }
  }
  return "";
}

}  // namespace quillory
