#include "serving/tool_registry.h"

namespace quillory {

void ToolRegistry::add(ToolDefinition, ToolHandler) {}

}  // namespace quillory
