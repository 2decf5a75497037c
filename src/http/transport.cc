#include "http/transport.h"

namespace quillory {

namespace {
class PendingTransport final : public Transport {
 public:
  Result<HTTPResponse, HTTPFailure> send(std::stop_token, const HTTPRequest&) override {
    return HTTPFailure{HTTPStage::Send, Error("not built yet")};
  }
};
}  // namespace

Transport& transport() {
  static PendingTransport instance;
  return instance;
}

}  // namespace quillory
