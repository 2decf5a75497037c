// Handlers of outline_list_collections and outline_search. Each builds its own
// Outline client over the transport it is given and answers with one text;
// every failure is a tool result with the error flag. Safe to run
// concurrently.
#pragma once

#include <stop_token>

#include "http/transport.h"
#include "serving/tool_types.h"

namespace quillory {

// A server that keeps answering full pages is not followed past this many.
inline constexpr int kCollectionPagesAtMost = 400;

// collections.list, page after page while each comes back full and brings a
// collection not listed yet; one line per collection (by ID, once) of all the
// pages, or "No se encontraron colecciones.".
ToolResult handleListCollections(Transport& http, std::stop_token stop, const CallToolRequest& request);

// One documents.search request with the "query" argument; a line per hit,
// then its context when Outline gives one, each of its lines indented under
// the hit.
ToolResult handleSearch(Transport& http, std::stop_token stop, const CallToolRequest& request);

}  // namespace quillory
