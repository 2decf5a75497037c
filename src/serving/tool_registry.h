// The tool registry: name to definition and handler, filled before serving
// and only read afterwards; answers tools/list and tools/call. Safe for
// concurrent use: registrations take the lock exclusively, listings and
// look-ups share it, and no handler runs under it.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "serving/jsonrpc.h"
#include "serving/tool_types.h"

namespace quillory {

class ToolRegistry {
 public:
  ToolRegistry() { refreshListing(); }

  // Registers a tool; a second registration of a name replaces the first.
  void add(ToolDefinition definition, ToolHandler handler);

  // The tools/list result {"tools":[...]} for params (null when absent):
  // names in byte order, starting after the base64-decoded "cursor".
  [[nodiscard]] Result<json::object, RPCError> list(const json::value& params) const;

  // The encoded form of list(params), for the cases it keeps encoded (no
  // cursor); nothing for the others, which list() answers.
  [[nodiscard]] std::optional<std::string> listEncoded(const json::value& params) const;

  // Decodes a tools/call request's params, runs the named tool's handler
  // under stop and returns its result; the arguments move on to the handler.
  // Exceptions from the handler propagate to the caller.
  [[nodiscard]] Result<ToolResult, RPCError> call(std::stop_token stop, json::value params) const;

 private:
  struct Entry {
    ToolHandler Handler;
    json::value Listed;  // the definition's toJSON(), made once
  };
  using Tools = std::map<std::string, Entry>;  // std::string compares by bytes

  // Rebuilds encodedList_; called with mutex_ held exclusively.
  void refreshListing();
  // The tools/list result of the tools from first on; called with mutex_ held.
  json::object listFrom(Tools::const_iterator first) const;

  mutable std::shared_mutex mutex_;
  Tools tools_;
  // The registry is only read once serving starts, so tools/list reuses the
  // entries and the encoded whole list made at the last add().
  std::optional<std::string> encodedList_;  // list() without a cursor, encoded
};

// Decodes standard base64 with "=" padding (line breaks skipped); on failure
// the error text is "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

}  // namespace quillory
