#include "tools/catalogue.h"

#include "tools/collection_tools.h"
#include "tools/document_tools.h"

namespace quillory {

std::vector<ToolEntry> catalogue() {
  std::vector<ToolEntry> entries;
  entries.push_back(
      {newTool("outline_list_collections",
               {withDescription("Lista todas las colecciones de Outline con su ID, nombre y descripción")}),
       handleListCollections});
  entries.push_back({newTool("outline_search",
                             {
                                 withDescription("Busca documentos en Outline por texto"),
                                 withString("query", {required(), description("Texto de búsqueda")}),
                             }),
                     handleSearch});
  entries.push_back({newTool("outline_get_document",
                             {
                                 withDescription("Obtiene el contenido de un documento de Outline por su ID"),
                                 withString("id", {required(), description("ID del documento")}),
                             }),
                     handleGetDocument});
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
       handleCreateDocument});
  return entries;
}

}  // namespace quillory
