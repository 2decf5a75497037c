#include "serving/protocol.h"

namespace quillory {

struct Protocol::State {
  WorkQueue<json::value> Notifications{100};
};

Protocol::Protocol(ServerInfo, const ToolRegistry&) : state_(std::make_unique<State>()) {}
Protocol::~Protocol() = default;
void Protocol::registerSession(MessageWriter) {}
void Protocol::unregisterSession() {}
std::optional<json::value> Protocol::handle(std::stop_token, const json::value&) { return std::nullopt; }
WorkQueue<json::value>& Protocol::notifications() { return state_->Notifications; }

}  // namespace quillory
