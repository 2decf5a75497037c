#include "serving/jsonrpc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace quillory {

namespace {

std::string printNumber(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  // %g's layout: plain decimals for decimal exponents -4 to 5, else exponent form.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general);
  return std::string(buffer, end);
}

}  // namespace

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

json::value replyID(const json::value& id) {
  if (id.is_int64() || id.is_uint64()) return id.to_number<double>();
  return id;
}

std::string printID(const json::value& id) {
  switch (id.kind()) {
    case json::kind::null:
      return "<nil>";
    case json::kind::bool_:
      return id.get_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return printNumber(id.to_number<double>());
    case json::kind::string:
      return std::string(id.get_string());
    case json::kind::array: {
      std::string out = "[";
      for (const json::value& element : id.get_array()) {
        if (out.size() > 1) out.push_back(' ');
        out += printID(element);
      }
      return out + "]";
    }
    case json::kind::object: {
      std::string out = "map[";
      for (const json::key_value_pair* member : sortedMembers(id.get_object())) {
        if (out.size() > 4) out.push_back(' ');
        out += std::string(member->key()) + ":" + printID(member->value());
      }
      return out + "]";
    }
  }
  return {};
}

Result<void> readObject(const json::value& v, const std::string& path) { return RecordReader(v, path).status(); }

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
  json::object reply{{"jsonrpc", "2.0"}, {"id", id}};
  reply["result"] = std::move(result);
  return reply;
}

json::value errorReply(const json::value& id, const RPCError& error) {
  json::object body{{"code", error.Code}, {"message", error.Message}};
  if (!error.Data.is_null()) body["data"] = error.Data;
  json::object reply{{"jsonrpc", "2.0"}, {"id", id}};
  reply["error"] = std::move(body);
  return reply;
}

std::string resultHead(const json::value& id) {
  // Ids that reach a reply are finite, so encoding cannot fail.
  Result<std::string> encoded = encodeJSON(id);
  return R"({"jsonrpc":"2.0","id":)" + (encoded ? *encoded : std::string("null")) + R"(,"result":)";
}

}  // namespace quillory
