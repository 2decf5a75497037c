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
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string scientific(buffer, end);
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  if (exponent < -4 || exponent > 5) return scientific;
  auto [plainEnd, plainEc] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, plainEnd);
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
      std::vector<std::pair<std::string_view, const json::value*>> members;
      for (const auto& member : id.get_object()) members.emplace_back(member.key(), &member.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (const auto& [key, value] : members) {
        if (out.size() > 4) out.push_back(' ');
        out += std::string(key) + ":" + printID(*value);
      }
      return out + "]";
    }
  }
  return {};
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
