/*
 * Keeps tools in a map ordered by name and answers listing and call requests from it. Each add()
 * stores the handler beside the tool's finished JSON entry and encodes the whole listing again, so
 * a request without a cursor can be served from one string. A cursor is base64-decoded to find
 * where the list resumes. A call is checked against a field table before its arguments are taken
 * out, converted and handed to the handler.
 */
#include "serving/tool_registry.h"

#include <array>
#include <utility>

#include "base/json_decode.h"

namespace quillory {

namespace {

// Arguments reach handlers with every number as a double, whatever its
// written form.
void numbersAsDoubles(json::value& v) {
  if (v.is_int64() || v.is_uint64()) {
    // A double holds integers exactly only up to 2^53, so a larger one may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    v = v.to_number<double>();
  } else if (v.is_array()) {
    for (json::value& element : v.get_array()) numbersAsDoubles(element);
  } else if (v.is_object()) {
    for (auto& member : v.get_object()) numbersAsDoubles(member.value());
  }
}

constexpr std::array<unsigned char, 256> kBase64Map = [] {
  std::array<unsigned char, 256> map{};
  // 0xFF marks a byte outside the alphabet; it cannot clash with a symbol, whose value is at most
  // 63.
  map.fill(0xFF);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}();

Error corruptBase64(std::size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

struct ListParams {
  std::string Cursor;
};
constexpr TreeField<ListParams> kListParams[] = {
    {"_meta", decoding::anObject},
    {"cursor", decoding::member<&ListParams::Cursor>},
};

Result<std::string> listCursor(const json::value& params) {
  ListParams read;
  if (Result<void> r = decodeTree(params, "params", read, kListParams); !r) return r.error();
  return std::move(read.Cursor);
}

// Arguments are kept as they are, but only with finite numbers.
decoding::Mismatch readArguments(TreeReader& in, const decoding::Place& at, CallToolRequest&) {
  // Only checks the value: the request parameter is unnamed because call() moves the arguments
  // over itself once decoding has succeeded.
  if (finiteNumbers(in.value())) return {};
  return "json: number out of range in field " + at.path();
}
constexpr TreeField<CallToolRequest> kCallParams[] = {
    {"_meta", decoding::anObject},
    {"name", decoding::member<&CallToolRequest::Name>},
    {"arguments", readArguments},
};

}  // namespace

// Works in quanta of four symbols, 24 bits, that give three bytes. "Yg==" reads Y as 24 and g as
// 32, so value is 0x620000 and length is 2: one byte comes out, 0x62 or "b".
Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  std::size_t si = 0;
  while (si < src.size()) {
    unsigned char quantum[4] = {0, 0, 0, 0};
    std::size_t length = 4;  // decoded symbols in this quantum
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input ended inside a quantum: with padding required, every
        // quantum must be complete.
        if (j == 0) return out;
        return corruptBase64(si - j);
      }
      const char in = src[si++];
      const unsigned char symbol = kBase64Map[static_cast<unsigned char>(in)];
      if (symbol != 0xFF) {
        quantum[j] = symbol;
        continue;
      }
      if (isLineBreak(in)) {
        // Keeps this slot open for the next symbol. At j 0 the unsigned index wraps, and the
        // loop's ++j brings it back to 0.
        --j;
        continue;
      }
      // Padding: only after two or three symbols, and "==" after two.
      if (in != '=' || j < 2) return corruptBase64(si - 1);
      if (j == 2) {
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return corruptBase64(src.size());
        if (src[si] != '=') return corruptBase64(si - 1);
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return corruptBase64(si);  // bytes after the padding
      length = j;
      break;
    }
    const unsigned value = static_cast<unsigned>(quantum[0]) << 18 | static_cast<unsigned>(quantum[1]) << 12 |
                           static_cast<unsigned>(quantum[2]) << 6 | quantum[3];
    const char bytes[3] = {static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
    // Two symbols hold one whole byte, three hold two and four hold three.
    out.append(bytes, length - 1);
  }
  return out;
}

void ToolRegistry::add(ToolDefinition definition, ToolHandler handler) {
  tools_.insert_or_assign(definition.Name, Entry{std::move(handler), definition.toJSON()});
  refreshListing();
}

void ToolRegistry::refreshListing() {
  Result<std::string> encoded = encodeJSON(listFrom(tools_.begin()));
  // A listing that fails to encode leaves nothing here, so listEncoded() gives nothing and the
  // request falls to list().
  encodedList_ = encoded ? std::optional<std::string>(std::move(*encoded)) : std::nullopt;
}

json::object ToolRegistry::listFrom(Tools::const_iterator first) const {
  json::array tools;
  for (auto entry = first; entry != tools_.end(); ++entry) tools.push_back(entry->second.Listed);
  return json::object{{"tools", std::move(tools)}};
}

std::optional<std::string> ToolRegistry::listEncoded(const json::value& params) const {
  // list() answers the others, and any that it would refuse.
  if (Result<std::string> cursor = listCursor(params); !cursor || !cursor->empty()) return std::nullopt;
  return encodedList_;
}

Result<json::object, RPCError> ToolRegistry::list(const json::value& params) const {
  Result<std::string> cursor = listCursor(params);
  if (!cursor) return unparsableRequest("tools/list", cursor.error());
  Result<std::string> after = decodeBase64(*cursor);
  if (!after) return RPCError{kInvalidParams, after.error().text(), nullptr};
  // upper_bound resumes after the name whether or not it is registered: with tools a, b and d,
  // cursors for "b" and "c" both lead to d. An empty cursor takes begin(), since upper_bound of
  // the empty text would skip a tool with an empty name.
  return listFrom(cursor->empty() ? tools_.begin() : tools_.upper_bound(*after));
}

Result<ToolResult, RPCError> ToolRegistry::call(std::stop_token stop, json::value params) const {
  CallToolRequest request;
  if (Result<void> r = decodeTree(params, "params", request, kCallParams); !r) {
    return unparsableRequest("tools/call", r.error());
  }

  // params belongs to this call, so the arguments can be moved out instead of copied. The
  // is_object() test has to come before get_object().
  json::value* arguments = params.is_object() ? params.get_object().if_contains("arguments") : nullptr;
  if (arguments != nullptr && !arguments->is_null()) {
    request.Arguments = std::move(*arguments);
    numbersAsDoubles(*request.Arguments);
  }

  auto tool = tools_.find(request.Name);
  if (tool == tools_.end()) {
    return RPCError{kInvalidParams, "tool '" + request.Name + "' not found: tool not found", nullptr};
  }
  return tool->second.Handler(std::move(stop), request);
}

}  // namespace quillory
