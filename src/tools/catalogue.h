// The program's four tools, each a definition with its handler, in the order
// the entry point registers them.
#pragma once

#include <vector>

#include "serving/tool_types.h"

namespace quillory {

struct ToolEntry {
  ToolDefinition Definition;
  ToolHandler Handler;
};

std::vector<ToolEntry> catalogue();

}  // namespace quillory
