// The server's identity as announced to clients.
#pragma once

#include <string>

namespace quillory {

struct ServerInfo {
  std::string Name;
  std::string Version;
};

}  // namespace quillory
