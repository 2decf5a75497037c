#include "tools/collection_tools.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "outline/outline_client.h"
#include "tools/answers.h"
#include "tools/result_text.h"

namespace quillory {

ToolResult handleListCollections(Transport& http, std::stop_token stop, const CallToolRequest&) {
  Result<OutlineClient> client = newOutlineClient(http);
  if (!client) return ToolResult::failure(client.error().text());

  // Outline answers a page at a time (25 unless asked otherwise). The first
  // request asks for nothing in particular; while a page comes back full and
  // Outline says there is a next one, the next is asked for by limit and
  // offset in the body. Its nextPath is only taken as that sign: appended to
  // BaseURL, a path of the server's making could send the token elsewhere.
  // A server that ignores the offset answers the same page again, so a page
  // that brings no collection not listed yet ends the paging too.
  std::vector<Collection> collections;
  std::set<std::string> listed;  // their IDs
  Payload payload;
  std::int64_t offset = 0;
  for (int page = 1;; ++page) {
    CollectionsAnswer part;
    Result<void> posted = client->post(stop, "/api/collections.list", payload, part, &decodeCollectionsAnswer);
    if (!posted) return ToolResult::failure(posted.error().text());
    const std::int64_t limit = part.Paging.Limit;
    const bool full = limit > 0 && part.Data.size() >= static_cast<std::size_t>(limit);
    const std::size_t before = collections.size();
    for (Collection& collection : part.Data) {
      if (listed.insert(collection.ID).second) collections.push_back(std::move(collection));
    }
    if (!full || collections.size() == before || part.Paging.NextPath.empty() || page == kCollectionPagesAtMost) break;
    offset += static_cast<std::int64_t>(part.Data.size());
    payload = Payload{{"limit", limit}, {"offset", offset}};
  }
  if (collections.empty()) return ToolResult::success("No se encontraron colecciones.");

  std::string text;
  for (const Collection& collection : collections) {
    if (!text.empty()) text += '\n';
    text += "- **";
    appendOneLine(text, collection.Name);
    text += "** (id: ";
    appendOneLine(text, collection.ID);
    text += "): ";
    appendOneLine(text, collection.Description);
  }
  return ToolResult::success(std::move(text));
}

ToolResult handleSearch(Transport& http, std::stop_token stop, const CallToolRequest& request) {
  // The environment is checked before the arguments, so a missing
  // configuration is what the caller hears about first.
  Result<OutlineClient> client = newOutlineClient(http);
  if (!client) return ToolResult::failure(client.error().text());

  std::string query = stringArgument(request, "query");
  if (query.empty()) return ToolResult::failure("El parámetro query es requerido.");

  SearchAnswer answer;
  Result<void> posted =
      client->post(std::move(stop), "/api/documents.search", Payload{{"query", query}}, answer, &decodeSearchAnswer);
  if (!posted) return ToolResult::failure(posted.error().text());
  if (answer.Data.empty()) return ToolResult::success("No se encontraron documentos para la búsqueda.");

  std::string text;
  for (const SearchResult& hit : answer.Data) {
    if (!text.empty()) text += '\n';
    text += "- **";
    appendOneLine(text, hit.Document.Title);
    text += "** (id: ";
    appendOneLine(text, hit.Document.ID);
    text += ") ";
    appendOneLine(text, hit.Document.URL);
    if (!hit.Context.empty()) {
      text += "\n  ";
      appendIndented(text, hit.Context, "  ");
    }
  }
  return ToolResult::success(std::move(text));
}

}  // namespace quillory
