// The tool registry: name to definition and handler; answers tools/list and
// tools/call. Filled on one thread before serving starts and never changed
// afterwards, so any number of threads may list and call at once, without a
// lock; no add() may run while another thread reads it.
#pragma once

#include <map>
#include <optional>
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

  // Remakes encodedList_ from the tools registered so far.
  void refreshListing();
  // The tools/list result of the tools from first on.
  json::object listFrom(Tools::const_iterator first) const;

  Tools tools_;
  // What tools/list answers without a cursor, as the last add() left it:
  // nothing changes it once serving starts.
  std::optional<std::string> encodedList_;
};

// Decodes standard base64 with "=" padding (line breaks skipped); on failure
// the error text is "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

}  // namespace quillory
