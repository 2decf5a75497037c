#include "tools/catalogue.h"

#include <utility>

#include "tools/collection_tools.h"
#include "tools/document_tools.h"

namespace quillory {

namespace {

// The seam every handler has: a handler of ours with the transport bound.
ToolHandler over(Transport& http, ToolResult (*handler)(Transport&, std::stop_token, const CallToolRequest&)) {
  return [&http, handler](std::stop_token stop, const CallToolRequest& request) {
    return handler(http, std::move(stop), request);
  };
}

}  // namespace

std::vector<ToolEntry> catalogue(Transport& http) {
  return {
      {{.Name = "outline_list_collections",
        .Description = "Lista todas las colecciones de Outline con su ID, nombre y descripción"},
       over(http, handleListCollections)},
      {{.Name = "outline_search",
        .Description = "Busca documentos en Outline por texto",
        .Parameters = {{.Name = "query", .Required = true, .Description = "Texto de búsqueda"}}},
       over(http, handleSearch)},
      {{.Name = "outline_get_document",
        .Description = "Obtiene el contenido de un documento de Outline por su ID",
        .Parameters = {{.Name = "id", .Required = true, .Description = "ID del documento"}}},
       over(http, handleGetDocument)},
      {{.Name = "outline_create_document",
        .Description = "Crea un nuevo documento en Outline",
        .Parameters = {{.Name = "title", .Required = true, .Description = "Título del documento"},
                       {.Name = "text", .Required = true, .Description = "Contenido del documento en Markdown"},
                       {.Name = "collection_id", .Required = true, .Description = "ID de la colección destino"},
                       {.Name = "publish",
                        .Kind = ParameterKind::Boolean,
                        .Description = "Publicar el documento (true por defecto). Si false, se crea como borrador"}}},
       over(http, handleCreateDocument)},
  };
}

}  // namespace quillory
