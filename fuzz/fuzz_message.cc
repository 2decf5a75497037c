// One input line through message handling with the program's four tools and
// the encoder. Every reply and every message written later through the
// session (held listens, notifications) must encode, and the encoded bytes
// must parse again as one JSON value; anything else aborts. Tool calls reach a
// stand-in Outline on loopback that answers each method from the real sample
// bodies, so the answer decoding and the texts built from it run too.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "serving/protocol.h"
#include "serving/tool_registry.h"
#include "tools/catalogue.h"

namespace quillory {
namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Encodes message and parses the bytes back, as the output line would be read.
void checkLine(const std::string* line);

void checkEncodes(const json::value& message) {
  Result<std::string> line = encodeJSON(message);
  if (!line) fail("reply does not encode", line.error().text());
  checkLine(&*line);
}

// A reply in pieces, as the line writer puts them together.
void checkPieces(const LinePieces& pieces) {
  std::string line = pieces.Head;
  for (std::size_t at = 0; at < pieces.Text.size();) at = appendJSONStringPart(line, pieces.Text, at, 4096);
  line += pieces.Tail;
  checkLine(&line);
}

void checkLine(const std::string* line) {
  if (line->find('\n') != std::string::npos) fail("encoded reply holds a newline", *line);
  Result<json::value> back = parseJSON(*line);
  if (!back) fail("encoded reply does not parse", *line);
  // A JSON-RPC 2.0 message: a notification, or a reply with an id and
  // exactly one of result and error.
  const json::object* object = back->if_object();
  if (object == nullptr) fail("message is not an object", *line);
  const json::value* version = object->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") fail("no jsonrpc 2.0", *line);
  if (object->contains("method")) return;
  if (!object->contains("id")) fail("reply without id", *line);
  const json::value* result = object->if_contains("result");
  const json::value* error = object->if_contains("error");
  if ((result == nullptr) == (error == nullptr)) fail("reply needs result or error", *line);
  if (result != nullptr && !result->is_object()) fail("result is not an object", *line);
  if (error != nullptr) {
    const json::object* e = error->if_object();
    if (e == nullptr || !e->contains("code") || !e->at("code").is_int64() || !e->contains("message") ||
        !e->at("message").is_string()) {
      fail("malformed error", *line);
    }
  }
}

// The sample answers for one method; which one is served depends on the
// request body, so different arguments meet different answers.
struct Samples {
  const char* Path;
  std::vector<const char*> Files;
};

const Samples kSamples[] = {
    {"/api/collections.list",
     {"collections.list.200.json", "collections.list.bad-token.401.json", "collections.list.malformed-json-body.400.json"}},
    {"/api/documents.search",
     {"documents.search.match.200.json", "documents.search.no-match.200.json", "documents.search.in-collection.200.json",
      "documents.search.no-query.200.json"}},
    {"/api/documents.info",
     {"documents.info.existing.200.json", "documents.info.draft.200.json", "documents.info.missing.404.json",
      "documents.info.malformed-id.400.json"}},
    {"/api/documents.create",
     {"documents.create.publish-true.200.json", "documents.create.publish-false.200.json",
      "documents.create.unknown-collection.403.json", "documents.create.publish-true-no-collection.400.json"}},
};

int statusOf(const std::string& file) {
  // The sample names end in ".<status>.json".
  const std::size_t end = file.size() - 5;
  return std::stoi(file.substr(file.rfind('.', end - 1) + 1, 3));
}

// What lives across inputs: the stand-in Outline and the registry. Each input
// gets a Protocol of its own, so no state leaks from one input to the next
// and a crash replays from its input alone.
struct World {
  fakes::FakeServer Outline;
  std::unique_ptr<Transport> HTTP = newCurlTransport();
  ToolRegistry Tools;

  World() {
    for (const Samples& samples : kSamples) {
      std::vector<fakes::FakeAnswer> answers;
      for (const char* file : samples.Files) answers.push_back({statusOf(file), fakes::outlineSample(file)});
      Outline.handle("POST", samples.Path, [answers](const fakes::RecordedRequest& request) {
        return answers[request.Body.size() % answers.size()];
      });
    }
    setenv("OUTLINE_URL", Outline.url().c_str(), 1);
    setenv("OUTLINE_API_KEY", "fuzz-token", 1);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    for (ToolEntry& entry : catalogue(*HTTP)) Tools.add(std::move(entry.Definition), std::move(entry.Handler));
  }
};

World& world() {
  // Never destroyed: libFuzzer leaves through exit(), and the stand-in's
  // threads must not be torn down under a running input.
  static World* w = new World();
  return *w;
}

}  // namespace
}  // namespace quillory

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillory;
  World& w = world();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Result<json::value> message = parseJSON(line);
  if (!message) return 0;
  Protocol protocol(ServerInfo{"quillory", "0.0.0-fuzz"}, w.Tools);
  protocol.registerSession([](const json::value& written) -> Result<void> {
    checkEncodes(written);
    return ok();
  });
  std::stop_source context;
  try {
    Result<Protocol::Accepted> accepted = protocol.accept(context.get_token(), std::move(*message));
    if (!accepted) fail("reply does not encode", accepted.error().text());
    if (Protocol::ToolCall* call = std::get_if<Protocol::ToolCall>(&*accepted)) {
      Result<LinePieces> reply = protocol.call(std::move(*call));
      if (!reply) fail("reply does not encode", reply.error().text());
      checkPieces(*reply);
    } else if (const LinePieces* reply = std::get_if<LinePieces>(&*accepted)) {
      checkPieces(*reply);
    }
  } catch (const std::exception& e) {
    fail("exception escaped message handling", e.what());
  }
  // Ends what this input left open: a held listen answers through the writer.
  context.request_stop();
  // What the notification writer would have sent; a closed queue hands out
  // what it holds without waiting.
  protocol.notifications().close();
  while (std::optional<json::value> notification = protocol.notifications().pop(std::stop_token())) {
    checkEncodes(*notification);
  }
  protocol.unregisterSession();
  return 0;
}
