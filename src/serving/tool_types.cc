/*
 * Turns tool declarations into the JSON that describes them and reads call arguments without ever
 * reporting an error. toJSON() embeds the result of inputSchema(), which is built from Parameters
 * alone. Both argument readers go through argument(), whose null pointer covers missing arguments,
 * arguments that are no object and an absent member alike.
 */
#include "serving/tool_types.h"

#include <map>

namespace quillory {

namespace {

const json::value* argument(const CallToolRequest& request, std::string_view name) {
  if (!request.Arguments || !request.Arguments->is_object()) return nullptr;
  return request.Arguments->get_object().if_contains(name);
}

}  // namespace

json::object ToolDefinition::inputSchema() const {
  // A later declaration of the same name replaces the earlier one.
  std::map<std::string_view, const ParameterDeclaration*> byName;
  json::array requiredNames;
  for (const ParameterDeclaration& p : Parameters) {
    // The map's views and pointers refer into Parameters, which stays unchanged until this method
    // returns.
    byName[p.Name] = &p;
    if (p.Required) requiredNames.emplace_back(p.Name);
  }
  json::object properties;
  for (const auto& [name, p] : byName) {
    json::object property;
    if (!p->Description.empty()) property["description"] = p->Description;
    property["type"] = p->Kind == ParameterKind::String ? "string" : "boolean";
    properties[name] = std::move(property);
  }
  return {{"properties", std::move(properties)}, {"required", std::move(requiredNames)}, {"type", "object"}};
}

json::object ToolDefinition::toJSON() const {
  json::object entry{
      {"annotations",
       {{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", false}, {"openWorldHint", true}}}};
  if (!Description.empty()) entry["description"] = Description;
  entry["inputSchema"] = inputSchema();
  entry["name"] = Name;
  return entry;
}

std::string stringArgument(const CallToolRequest& request, std::string_view name) {
  const json::value* v = argument(request, name);
  // A missing argument and an empty string look the same to the caller, so handlers test required
  // texts with empty() alone.
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool booleanArgument(const CallToolRequest& request, std::string_view name, bool fallback) {
  const json::value* v = argument(request, name);
  if (v == nullptr) return fallback;
  if (v->is_bool()) return v->get_bool();
  // Converting to double keeps fractions, so 0.5 counts as true.
  if (v->is_number()) return v->to_number<double>() != 0;
  if (v->is_string()) {
    const std::string_view s = v->get_string();
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  }
  // Null ends here too, as does a string outside both lists, such as "yes".
  return fallback;
}

}  // namespace quillory
