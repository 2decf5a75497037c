// The four tool definitions of the program, declared here again so the
// serving tests do not depend on the tools module, and a handler that records
// what it was called with.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "serving/tool_registry.h"

namespace quillory::testing {

inline std::vector<ToolDefinition> catalogueDefinitions() {
  return {
      {.Name = "outline_list_collections",
       .Description = "Lista todas las colecciones de Outline con su ID, nombre y descripción"},
      {.Name = "outline_search",
       .Description = "Busca documentos en Outline por texto",
       .Parameters = {{.Name = "query", .Required = true, .Description = "Texto de búsqueda"}}},
      {.Name = "outline_get_document",
       .Description = "Obtiene el contenido de un documento de Outline por su ID",
       .Parameters = {{.Name = "id", .Required = true, .Description = "ID del documento"}}},
      {.Name = "outline_create_document",
       .Description = "Crea un nuevo documento en Outline",
       .Parameters = {{.Name = "title", .Required = true, .Description = "Título del documento"},
                      {.Name = "text", .Required = true, .Description = "Contenido del documento en Markdown"},
                      {.Name = "collection_id", .Required = true, .Description = "ID de la colección destino"},
                      {.Name = "publish",
                       .Kind = ParameterKind::Boolean,
                       .Description = "Publicar el documento (true por defecto). Si false, se crea como borrador"}}},
  };
}

// The whole "tools" array the four definitions make, in byte order of names.
inline const char* const kCatalogueToolsJSON =
    R"([{"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Crea un nuevo documento en Outline","inputSchema":{"properties":{"collection_id":{"description":"ID de la colección destino","type":"string"},"publish":{"description":"Publicar el documento (true por defecto). Si false, se crea como borrador","type":"boolean"},"text":{"description":"Contenido del documento en Markdown","type":"string"},"title":{"description":"Título del documento","type":"string"}},"required":["title","text","collection_id"],"type":"object"},"name":"outline_create_document"},)"
    R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Obtiene el contenido de un documento de Outline por su ID","inputSchema":{"properties":{"id":{"description":"ID del documento","type":"string"}},"required":["id"],"type":"object"},"name":"outline_get_document"},)"
    R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Lista todas las colecciones de Outline con su ID, nombre y descripción","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"outline_list_collections"},)"
    R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Busca documentos en Outline por texto","inputSchema":{"properties":{"query":{"description":"Texto de búsqueda","type":"string"}},"required":["query"],"type":"object"},"name":"outline_search"}])";

// Remembers every call request; answers with a fixed result.
class RecordingHandler {
 public:
  explicit RecordingHandler(ToolResult result = ToolResult::success("hecho")) : result_(std::move(result)) {}

  ToolHandler handler() {
    return [this](std::stop_token, const CallToolRequest& request) {
      std::lock_guard lock(mutex_);
      calls_.push_back(request);
      return result_;
    };
  }

  std::vector<CallToolRequest> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  ToolResult result_;
  std::mutex mutex_;
  std::vector<CallToolRequest> calls_;
};

inline void registerCatalogue(ToolRegistry& registry, RecordingHandler& handler) {
  for (ToolDefinition& definition : catalogueDefinitions()) registry.add(std::move(definition), handler.handler());
}

}  // namespace quillory::testing
