// JSON-RPC as the server writes it, in one place: request ids (read into a
// JSON value, echoed in replies, printed as the text that keys the in-flight
// table), error codes, the reply envelopes, and the shared params readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillory {

// A JSON-RPC error: code, message and, for a few codes, a "data" member
// (null when there is none).
struct RPCError {
  int Code = 0;
  std::string Message;
  json::value Data;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error of a request whose params do not decode:
// "unparsable <method> request: <the decode error>".
RPCError unparsableRequest(std::string_view method, const Error& error);

// The members of object in byte order of their keys.
std::vector<const json::key_value_pair*> sortedMembers(const json::object& object);

// {"jsonrpc":"2.0","id":id,"result":result}
json::value resultReply(const json::value& id, json::object result);
// {"jsonrpc":"2.0","id":id,"error":{"code":..,"message":..}}, with "data"
// after "message" when the error has one.
json::value errorReply(const json::value& id, const RPCError& error);
// The encoded start of a result reply, up to where its result begins:
// {"jsonrpc":"2.0","id":id,"result":
std::string resultHead(const json::value& id);

// The id as written back in a reply: numbers become the double they read as
// (so 1.0 is written 1); everything else returns as it came.
json::value replyID(const json::value& id);

// The id as text: a string unchanged; a number with the fewest digits that
// read back to the same double, in plain decimals for decimal exponents -4
// to 5 and otherwise in exponent form with a sign and two or more exponent
// digits (1e+06, 1.5e-05); true and false as words; arrays as "[a b]" and
// objects as "map[k:v ...]" with keys in byte order; null as "<nil>".
std::string printID(const json::value& id);

// False when value holds a number that is not finite anywhere inside it:
// Boost.JSON reads numbers beyond the double range as infinities, which no
// reply can carry.
bool finiteNumbers(const json::value& value);

}  // namespace quillory
