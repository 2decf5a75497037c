// What a tool is to the MCP layer: its definition (name, description, input
// schema, annotations), the call request its handler receives, the result it
// returns, and the rules by which handlers read their arguments. Tools build
// on this header alone; they know nothing of JSON-RPC.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillory {

enum class ParameterKind { String, Boolean };

struct ParameterDeclaration {
  std::string Name;
  ParameterKind Kind = ParameterKind::String;
  bool Required = false;
  std::string Description;
};

// Declared as an aggregate: {.Name = "t", .Parameters = {{.Name = "q", .Required = true}}}.
struct ToolDefinition {
  std::string Name;
  std::string Description;
  std::vector<ParameterDeclaration> Parameters;  // in declaration order

  // The "inputSchema" object: "properties" (members in byte order of their
  // names, each {"description","type"}), "required" (declaration order, always
  // present), "type" "object".
  json::object inputSchema() const;
  // The whole entry of the "tools" array: "annotations", "description" (when
  // not empty), "inputSchema", "name", in that order.
  json::object toJSON() const;
};

// A tools/call request as a handler sees it.
struct CallToolRequest {
  std::string Name;
  std::optional<json::value> Arguments;  // absent or null: no value
};

// One text item and an error flag.
struct ToolResult {
  std::string Text;
  bool IsError = false;

  static ToolResult success(std::string text) { return {std::move(text), false}; }
  static ToolResult failure(std::string text) { return {std::move(text), true}; }
};

// Runs one tool call. The stop token fires when the client cancels the call or
// the server stops. Failures are tool results with IsError set.
using ToolHandler = std::function<ToolResult(std::stop_token, const CallToolRequest&)>;

// The member as text when the arguments are an object holding it as a JSON
// string; the empty text in every other case.
std::string stringArgument(const CallToolRequest& request, std::string_view name);

// The member converted to a boolean: JSON booleans as they are, numbers true
// unless zero, the strings 1 t T TRUE true True and 0 f F FALSE false False;
// anything else (absent, null, other strings, arrays, objects) gives fallback.
bool booleanArgument(const CallToolRequest& request, std::string_view name, bool fallback);

}  // namespace quillory
