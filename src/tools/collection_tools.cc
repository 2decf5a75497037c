#include "tools/collection_tools.h"

#include <string>
#include <utility>

#include "outline/outline_client.h"
#include "tools/answers.h"
#include "tools/result_text.h"

namespace quillory {

ToolResult handleListCollections(std::stop_token stop, const CallToolRequest&) {
  Result<OutlineClient> client = newOutlineClient();
  if (!client) return ToolResult::failure(client.error().text());

  CollectionsAnswer answer;
  Result<void> posted =
      client->post(std::move(stop), "/api/collections.list", Payload{}, answer, &decodeCollectionsAnswer);
  if (!posted) return ToolResult::failure(posted.error().text());
  if (answer.Data.empty()) return ToolResult::success("No se encontraron colecciones.");

  std::string text;
  for (const Collection& collection : answer.Data) {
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

ToolResult handleSearch(std::stop_token stop, const CallToolRequest& request) {
  // The environment is checked before the arguments, so a missing
  // configuration is what the caller hears about first.
  Result<OutlineClient> client = newOutlineClient();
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
