// The program's four tools, each a definition with its handler, in the order
// the entry point registers them. The handlers send through http, which must
// outlive them.
#pragma once

#include <vector>

#include "http/transport.h"
#include "serving/tool_types.h"

namespace quillory {

struct ToolEntry {
  ToolDefinition Definition;
  ToolHandler Handler;
};

std::vector<ToolEntry> catalogue(Transport& http);

}  // namespace quillory
