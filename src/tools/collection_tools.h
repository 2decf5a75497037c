// Handlers of outline_list_collections and outline_search. Each builds its own
// Outline client, makes at most one request and answers with one text; every
// failure is a tool result with the error flag. Safe to run concurrently.
#pragma once

#include <stop_token>

#include "serving/tool_types.h"

namespace quillory {

// One collections.list request; one line per collection, or
// "No se encontraron colecciones.".
ToolResult handleListCollections(std::stop_token stop, const CallToolRequest& request);

// One documents.search request with the "query" argument; a line per hit,
// then its context when Outline gives one, each of its lines indented under
// the hit.
ToolResult handleSearch(std::stop_token stop, const CallToolRequest& request);

}  // namespace quillory
