/*
 * Pairs each tool definition with its handler, already bound to the transport it sends through. A
 * call to one of these handlers supplies just the stop token and the request, which is the
 * signature ToolHandler asks for.
 */
#include "tools/catalogue.h"

#include <functional>

#include "tools/collection_tools.h"
#include "tools/document_tools.h"

namespace quillory {

std::vector<ToolEntry> catalogue(Transport& http) {
  // std::ref makes bind_front store a reference; without it, the transport itself would be copied
  // or moved into each handler. Members left out of a definition keep their defaults, so a
  // parameter is an optional string unless stated otherwise. The default that the publish
  // description promises is applied in handleCreateDocument, so change both together.
  return {
      {{.Name = "outline_list_collections",
        .Description = "Lista todas las colecciones de Outline con su ID, nombre y descripción"},
       std::bind_front(handleListCollections, std::ref(http))},
      {{.Name = "outline_search",
        .Description = "Busca documentos en Outline por texto",
        .Parameters = {{.Name = "query", .Required = true, .Description = "Texto de búsqueda"}}},
       std::bind_front(handleSearch, std::ref(http))},
      {{.Name = "outline_get_document",
        .Description = "Obtiene el contenido de un documento de Outline por su ID",
        .Parameters = {{.Name = "id", .Required = true, .Description = "ID del documento"}}},
       std::bind_front(handleGetDocument, std::ref(http))},
      {{.Name = "outline_create_document",
        .Description = "Crea un nuevo documento en Outline",
        .Parameters = {{.Name = "title", .Required = true, .Description = "Título del documento"},
                       {.Name = "text", .Required = true, .Description = "Contenido del documento en Markdown"},
                       {.Name = "collection_id", .Required = true, .Description = "ID de la colección destino"},
                       {.Name = "publish",
                        .Kind = ParameterKind::Boolean,
                        .Description = "Publicar el documento (true por defecto). Si false, se crea como borrador"}}},
       std::bind_front(handleCreateDocument, std::ref(http))},
  };
}

}  // namespace quillory
