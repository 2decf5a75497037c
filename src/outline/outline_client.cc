#include "outline/outline_client.h"

namespace quillory {

Result<std::string> OutlineClient::postRaw(std::stop_token, std::string_view, const Payload&) const {
  return Error("not built yet");
}

Result<OutlineClient> newOutlineClient() { return Error("not built yet"); }

}  // namespace quillory
