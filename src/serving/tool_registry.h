// The tool registry: name to definition and handler, filled before serving
// and only read afterwards; answers tools/list and tools/call.
#pragma once

#include "serving/tool_types.h"

namespace quillory {

class ToolRegistry {
 public:
  // Registers a tool; a second registration of a name replaces the first.
  void add(ToolDefinition definition, ToolHandler handler);
};

}  // namespace quillory
