#include "serving/tool_types.h"

#include <algorithm>

namespace quillory {

namespace {

const json::value* argument(const CallToolRequest& request, std::string_view name) {
  if (!request.Arguments || !request.Arguments->is_object()) return nullptr;
  return request.Arguments->get_object().if_contains(name);
}

ToolOption withParameter(std::string name, ParameterKind kind, std::initializer_list<ParameterOption> options) {
  std::vector<ParameterOption> opts(options);
  return [name = std::move(name), kind, opts = std::move(opts)](ToolDefinition& tool) {
    ParameterDeclaration parameter{name, kind, false, ""};
    for (const ParameterOption& option : opts) option(parameter);
    tool.Parameters.push_back(std::move(parameter));
  };
}

}  // namespace

ParameterOption required() {
  return [](ParameterDeclaration& p) { p.Required = true; };
}

ParameterOption description(std::string text) {
  return [text = std::move(text)](ParameterDeclaration& p) { p.Description = text; };
}

ToolOption withDescription(std::string text) {
  return [text = std::move(text)](ToolDefinition& t) { t.Description = text; };
}

ToolOption withString(std::string name, std::initializer_list<ParameterOption> options) {
  return withParameter(std::move(name), ParameterKind::String, options);
}

ToolOption withBoolean(std::string name, std::initializer_list<ParameterOption> options) {
  return withParameter(std::move(name), ParameterKind::Boolean, options);
}

ToolDefinition newTool(std::string name, std::initializer_list<ToolOption> options) {
  ToolDefinition tool;
  tool.Name = std::move(name);
  for (const ToolOption& option : options) option(tool);
  return tool;
}

json::object ToolDefinition::inputSchema() const {
  std::vector<const ParameterDeclaration*> byName;
  json::array requiredNames;
  for (const ParameterDeclaration& p : Parameters) {
    // A later declaration of the same name replaces the earlier one.
    auto same = std::find_if(byName.begin(), byName.end(), [&](const auto* q) { return q->Name == p.Name; });
    if (same != byName.end()) {
      *same = &p;
    } else {
      byName.push_back(&p);
    }
    if (p.Required) requiredNames.emplace_back(p.Name);
  }
  std::sort(byName.begin(), byName.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });
  json::object properties;
  for (const ParameterDeclaration* p : byName) {
    json::object property;
    if (!p->Description.empty()) property["description"] = p->Description;
    property["type"] = p->Kind == ParameterKind::String ? "string" : "boolean";
    properties[p->Name] = std::move(property);
  }
  json::object schema;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(requiredNames);
  schema["type"] = "object";
  return schema;
}

json::object ToolDefinition::toJSON() const {
  json::object annotations;
  annotations["readOnlyHint"] = false;
  annotations["destructiveHint"] = true;
  annotations["idempotentHint"] = false;
  annotations["openWorldHint"] = true;
  json::object entry;
  entry["annotations"] = std::move(annotations);
  if (!Description.empty()) entry["description"] = Description;
  entry["inputSchema"] = inputSchema();
  entry["name"] = Name;
  return entry;
}

std::string stringArgument(const CallToolRequest& request, std::string_view name) {
  const json::value* v = argument(request, name);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool booleanArgument(const CallToolRequest& request, std::string_view name, bool fallback) {
  const json::value* v = argument(request, name);
  if (v == nullptr) return fallback;
  if (v->is_bool()) return v->get_bool();
  if (v->is_number()) return v->to_number<double>() != 0;
  if (v->is_string()) {
    const std::string_view s = v->get_string();
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (s == f) return false;
    }
  }
  return fallback;
}

}  // namespace quillory
