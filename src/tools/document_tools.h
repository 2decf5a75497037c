// Handlers of outline_get_document and outline_create_document. Each builds
// its own Outline client over the transport it is given, makes at most one
// request and answers with one text; every failure is a tool result with the
// error flag. Safe to run concurrently.
#pragma once

#include <stop_token>

#include "http/transport.h"
#include "serving/tool_types.h"

namespace quillory {

// One documents.info request with the "id" argument; "# title\n\ntext", or
// the error "Documento no encontrado." when the answer names no document.
ToolResult handleGetDocument(Transport& http, std::stop_token stop, const CallToolRequest& request);

// One documents.create request from "title", "text", "collection_id" and
// "publish" (true unless it converts to false).
ToolResult handleCreateDocument(Transport& http, std::stop_token stop, const CallToolRequest& request);

}  // namespace quillory
