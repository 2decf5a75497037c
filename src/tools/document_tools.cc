/*
 * Turns a tool call into one Outline request and its answer into a short Markdown text. Both
 * handlers go the same way: build the client, read the arguments, post, then format the decoded
 * record. Each step that fails returns at once with a failure result, so nothing is sent when the
 * configuration or a required argument is missing.
 */
#include "tools/document_tools.h"

#include <string>
#include <utility>

#include "outline/outline_client.h"
#include "tools/answers.h"
#include "tools/result_text.h"

namespace quillory {

ToolResult handleGetDocument(Transport& http, std::stop_token stop, const CallToolRequest& request) {
  Result<OutlineClient> client = newOutlineClient(http);
  if (!client) return ToolResult::failure(client.error().text());

  std::string id = stringArgument(request, "id");
  if (id.empty()) return ToolResult::failure("El parámetro id es requerido.");

  DocumentAnswer answer;
  Result<void> posted =
      client->post(std::move(stop), "/api/documents.info", Payload{{"id", id}}, answer, &decodeDocumentAnswer);
  if (!posted) return ToolResult::failure(posted.error().text());
  // A decoded answer can still lack a document, which shows as an empty id.
  if (answer.Data.ID.empty()) return ToolResult::failure("Documento no encontrado.");

  std::string heading = "# ";
  appendOneLine(heading, answer.Data.Title);
  heading += "\n\n";
  // The title is already copied into heading, because textBehind() may take the answer's memory;
  // answer must not be read after this.
  return ToolResult::success(textBehind(answer, heading));
}

ToolResult handleCreateDocument(Transport& http, std::stop_token stop, const CallToolRequest& request) {
  Result<OutlineClient> client = newOutlineClient(http);
  if (!client) return ToolResult::failure(client.error().text());

  std::string title = stringArgument(request, "title");
  std::string text = stringArgument(request, "text");
  std::string collectionID = stringArgument(request, "collection_id");
  // stringArgument() gives empty text for a member that is absent or not a string, so a title of 5
  // is refused here just like a missing one.
  if (title.empty() || text.empty() || collectionID.empty()) {
    return ToolResult::failure("Los parámetros title, text y collection_id son requeridos.");
  }
  // The fallback also covers null and unrecognised strings: "no" publishes, while false, 0 or
  // "false" does not.
  const bool publish = booleanArgument(request, "publish", true);

  Payload payload{
      {"collectionId", std::move(collectionID)},
      {"publish", publish},
      {"text", std::move(text)},
      {"title", std::move(title)},
  };
  CreateAnswer answer;
  Result<void> posted = client->post(std::move(stop), "/api/documents.create", payload, answer, &decodeCreateAnswer);
  if (!posted) return ToolResult::failure(posted.error().text());

  // Outline's answer is not checked: a missing id or title leaves empty places.
  std::string created = "Documento creado: **";
  appendOneLine(created, answer.Data.Title);
  created += "** (id: ";
  appendOneLine(created, answer.Data.ID);
  created += ")";
  return ToolResult::success(std::move(created));
}

}  // namespace quillory
