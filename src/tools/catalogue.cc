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
  std::vector<ToolEntry> entries;
  entries.push_back(
      {newTool("outline_list_collections",
               {withDescription("Lista todas las colecciones de Outline con su ID, nombre y descripción")}),
       over(http, handleListCollections)});
  entries.push_back({newTool("outline_search",
                             {
                                 withDescription("Busca documentos en Outline por texto"),
                                 withString("query", {required(), description("Texto de búsqueda")}),
                             }),
                     over(http, handleSearch)});
  entries.push_back({newTool("outline_get_document",
                             {
                                 withDescription("Obtiene el contenido de un documento de Outline por su ID"),
                                 withString("id", {required(), description("ID del documento")}),
                             }),
                     over(http, handleGetDocument)});
  entries.push_back(
      {newTool(
           "outline_create_document",
           {
               withDescription("Crea un nuevo documento en Outline"),
               withString("title", {required(), description("Título del documento")}),
               withString("text", {required(), description("Contenido del documento en Markdown")}),
               withString("collection_id", {required(), description("ID de la colección destino")}),
               withBoolean("publish",
                           {description("Publicar el documento (true por defecto). Si false, se crea como borrador")}),
           }),
       over(http, handleCreateDocument)});
  return entries;
}

}  // namespace quillory
