#include "serving/jsonrpc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

namespace quillory {

// Walks the value depth first and stops at the first infinity or NaN. Integers, strings, booleans,
// null and empty containers pass. It recurses once per nesting level, so the reader's depth limit
// also bounds its stack.
bool finiteNumbers(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_:
      return std::isfinite(value.get_double());
    case json::kind::array:
      return std::all_of(value.get_array().begin(), value.get_array().end(), finiteNumbers);
    case json::kind::object:
      return std::all_of(value.get_object().begin(), value.get_object().end(),
                         [](const json::key_value_pair& member) { return finiteNumbers(member.value()); });
    default:
      return true;
  }
}

// Converts a top-level integer only; one inside an array or object keeps its type. Integers beyond
// 2^53 round: 9007199254740993 becomes 9007199254740992.
json::value replyID(const json::value& id) {
  if (id.is_int64() || id.is_uint64()) return id.to_number<double>();
  return id;
}

std::string printID(const json::value& id) {
  // Without recursion: an id may be nested as deep as the reader allows, and
  // a frame per level would need more stack than a thread is sure to have.
  // What is left to write waits on todo, last first: a value, or a text.
  std::string out;
  std::vector<std::variant<const json::value*, std::string_view>> todo{&id};
  while (!todo.empty()) {
    const auto item = todo.back();
    todo.pop_back();
    if (const std::string_view* text = std::get_if<std::string_view>(&item)) {
      out += *text;
      continue;
    }
    const json::value& v = *std::get<const json::value*>(item);
    switch (v.kind()) {
      case json::kind::null:
        out += "<nil>";
        break;
      case json::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        break;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_: {
        const double number = v.to_number<double>();
        if (!std::isfinite(number)) {
          out += nonFiniteName(number);
        } else {
          // %g's layout: plain decimals for decimal exponents -4 to 5, else exponent form.
          char buffer[64];
          auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general);
          out.append(buffer, end);
        }
        break;
      }
      case json::kind::string:
        out += v.get_string();
        break;
      case json::kind::array: {
        out.push_back('[');
        todo.push_back("]");
        const json::array& elements = v.get_array();
        for (std::size_t i = elements.size(); i-- > 0;) {
          todo.push_back(&elements[i]);
          if (i > 0) todo.push_back(" ");
        }
        break;
      }
      case json::kind::object: {
        out += "map[";
        todo.push_back("]");
        const std::vector<const json::key_value_pair*> members = sortedMembers(v.get_object());
        for (std::size_t i = members.size(); i-- > 0;) {
          todo.push_back(&members[i]->value());
          todo.push_back(":");
          todo.push_back(members[i]->key());
          if (i > 0) todo.push_back(" ");
        }
        break;
      }
    }
  }
  return out;
}

// The pointers lead into object, which must outlive them unchanged. Its keys are unique, so the
// order is fully determined.
std::vector<const json::key_value_pair*> sortedMembers(const json::object& object) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

RPCError unparsableRequest(std::string_view method, const Error& error) {
  return {kInvalidRequest, "unparsable " + std::string(method) + " request: " + error.text(), nullptr};
}

json::value resultReply(const json::value& id, json::object result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::value errorReply(const json::value& id, const RPCError& error) {
  json::object body{{"code", error.Code}, {"message", error.Message}};
  // Null stands for no data, so a reply never carries "data":null.
  if (!error.Data.is_null()) body["data"] = error.Data;
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}};
}

std::string resultHead(const json::value& id) {
  // Ids that reach a reply are finite, so encoding cannot fail.
  Result<std::string> encoded = encodeJSON(id);
  // The null fallback keeps the head well-formed; the caller still has to append the result and
  // the closing brace.
  return R"({"jsonrpc":"2.0","id":)" + (encoded ? *encoded : std::string("null")) + R"(,"result":)";
}

}  // namespace quillory
