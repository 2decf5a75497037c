#include "tools/catalogue.h"

namespace quillory {

std::vector<ToolEntry> catalogue() { return {}; }

}  // namespace quillory
