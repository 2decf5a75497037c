/*
 * Checks the list of tools that catalogue() builds, first as encoded definitions and then by
 * calling the handlers. The definitions are compared as exact JSON text. The handler tests walk
 * the entries by index next to kCalls, so that table has to keep the catalogue's order and length.
 * They show that a handler reaches its own Outline path, that a stop ends a request already under
 * way, and that requests go through the transport given to catalogue().
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "tools/tool_fixture.h"

namespace quillory {
namespace {

// Member order counts here, since the definitions are compared as text. These hints are not in
// alphabetical order, unlike the members around them in the expected entries.
constexpr const char* kAnnotations =
    R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})";

// Arguments that each entry, in catalogue order, turns into a request to its
// Outline method.
struct Call {
  // JSON text for callWith. It has to include the tool's required arguments, or the handler could
  // refuse the call before sending anything.
  const char* Arguments;
  const char* Path;
};
constexpr Call kCalls[] = {
    {"{}", "/api/collections.list"},
    {R"({"query":"q"})", "/api/documents.search"},
    {R"({"id":"d"})", "/api/documents.info"},
    {R"({"title":"x","text":"t","collection_id":"c"})", "/api/documents.create"},
};

TEST(Catalogue, FourEntriesInRegistrationOrderWithExactDefinitions) {
  const std::string annotations = kAnnotations;
  const std::vector<std::string> kEntries = {
      R"({"annotations":)" + annotations +
          R"(,"description":"Lista todas las colecciones de Outline con su ID, nombre y descripción",)"
          R"("inputSchema":{"properties":{},"required":[],"type":"object"},"name":"outline_list_collections"})",
      R"({"annotations":)" + annotations +
          R"(,"description":"Busca documentos en Outline por texto",)"
          R"("inputSchema":{"properties":{"query":{"description":"Texto de búsqueda","type":"string"}},)"
          R"("required":["query"],"type":"object"},"name":"outline_search"})",
      R"({"annotations":)" + annotations +
          R"(,"description":"Obtiene el contenido de un documento de Outline por su ID",)"
          R"("inputSchema":{"properties":{"id":{"description":"ID del documento","type":"string"}},)"
          R"("required":["id"],"type":"object"},"name":"outline_get_document"})",
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Crea un nuevo documento en Outline","inputSchema":{"properties":{"collection_id":{"description":"ID de la colección destino","type":"string"},"publish":{"description":"Publicar el documento (true por defecto). Si false, se crea como borrador","type":"boolean"},"text":{"description":"Contenido del documento en Markdown","type":"string"},"title":{"description":"Título del documento","type":"string"}},"required":["title","text","collection_id"],"type":"object"},"name":"outline_create_document"})",
  };
  // Needed just to build the entries: the test looks at definitions and at whether a handler is
  // set, and calls none of them.
  std::unique_ptr<Transport> http = newCurlTransport();
  std::vector<ToolEntry> entries = catalogue(*http);
  // Stops the test on a different count, because the loop indexes kEntries by the position in
  // entries.
  ASSERT_EQ(entries.size(), kEntries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Definition.Name);
    Result<std::string> encoded = encodeJSON(json::value(entries[i].Definition.toJSON()));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, kEntries[i]);
    EXPECT_TRUE(entries[i].Handler);
  }
}

TEST_F(ToolTest, EachEntryCallsItsOwnOutlineMethod) {
  std::vector<ToolEntry> entries = catalogue(http());
  ASSERT_EQ(entries.size(), std::size(kCalls));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Definition.Name);
    // An empty answer is enough, as the result is ignored. It also carries no pagination, so the
    // collections tool has no next page to ask for and the count below stays at one per entry.
    answer(kCalls[i].Path, 200, R"({"data":null})");
    // Requests from earlier entries stay in the record, so the check is on the increase.
    const std::size_t before = requestCount();
    std::ignore = entries[i].Handler(std::stop_token(), callWith(kCalls[i].Arguments));
    std::vector<fakes::RecordedRequest> seen = requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Path, kCalls[i].Path);
  }
}

TEST_F(ToolTest, EachHandlerPassesItsStopToTheRequest) {
  std::vector<ToolEntry> entries = catalogue(http());
  ASSERT_EQ(entries.size(), std::size(kCalls));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Definition.Name);
    // Holds the server's answer back until opened, which keeps the request in flight while the
    // stop is made. A new gate per entry is needed because opener opens the current one at the end
    // of its round.
    auto gate = std::make_shared<fakes::Gate>();
    server_.answer("POST", kCalls[i].Path, fakes::FakeAnswer{200, R"({"data":null})", "application/json", {}, gate});
    const std::size_t before = server_.requestCount();
    std::stop_source stop;
    CallToolRequest request = callWith(kCalls[i].Arguments);
    // The lambda refers to locals of this round, so they are declared before pending: its
    // destructor waits for the handler, and they are destroyed after that.
    auto pending = std::async(std::launch::async, [&] { return entries[i].Handler(stop.get_token(), request); });
    // Opened on every way out, before pending waits for the handler, so the
    // stand-in never holds its answer past the test.
    std::unique_ptr<fakes::Gate, void (*)(fakes::Gate*)> opener(gate.get(), [](fakes::Gate* g) { g->open(); });
    // The stop must come after the request has arrived. Made earlier, it could end the call before
    // sending, and the test would say nothing about a request in progress.
    ASSERT_TRUE(server_.waitForRequests(before + 1));
    stop.request_stop();
    // The gate is still shut here, so no answer from the server can be what ends the call.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the call";
    ToolResult result = pending.get();
    EXPECT_TRUE(result.IsError);
    // The start and the end of the text are checked and the middle is left open.
    EXPECT_EQ(result.Text.rfind("error ejecutando petición: ", 0), 0u) << result.Text;
    EXPECT_TRUE(result.Text.ends_with(": context canceled")) << result.Text;
  }
}

// Answers every request with an empty document and records its address.
class RecordingTransport final : public Transport {
 public:
  // Ignores the stop token and answers at once; the address is stored before returning, so URLs
  // follows the order of sending.
  Result<HTTPResponse, HTTPFailure> send(std::stop_token, const HTTPRequest& request) override {
    URLs.push_back(request.URL);
    return HTTPResponse{200, R"({"data":null})"};
  }
  std::vector<std::string> URLs;
};

TEST_F(ToolTest, EachEntrySendsThroughTheTransportItWasGiven) {
  RecordingTransport recording;
  std::vector<ToolEntry> entries = catalogue(recording);
  ASSERT_EQ(entries.size(), std::size(kCalls));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Definition.Name);
    std::ignore = entries[i].Handler(std::stop_token(), callWith(kCalls[i].Arguments));
    ASSERT_EQ(recording.URLs.size(), i + 1);
    EXPECT_EQ(recording.URLs.back(), server_.url() + kCalls[i].Path);
  }
  EXPECT_EQ(requestCount(), 0u);
}

}  // namespace
}  // namespace quillory
