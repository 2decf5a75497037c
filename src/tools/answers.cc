#include "tools/answers.h"

#include <utility>

#include "base/buffers.h"

namespace quillory {

namespace {

void readPagination(const json::value& body, Pagination& paging) {
  const json::object* answer = body.if_object();
  const json::value* member = answer != nullptr ? answer->if_contains("pagination") : nullptr;
  const json::object* pagination = member != nullptr ? member->if_object() : nullptr;
  if (pagination == nullptr) return;
  if (const json::value* limit = pagination->if_contains("limit"); limit != nullptr) {
    if (limit->is_int64()) paging.Limit = limit->get_int64();
  }
  if (const json::value* next = pagination->if_contains("nextPath"); next != nullptr && next->is_string()) {
    paging.NextPath = std::string(next->get_string());
  }
}

}  // namespace

Result<void> decodeCollectionsAnswer(const json::value& body, CollectionsAnswer& answer) {
  readPagination(body, answer.Paging);
  RecordReader reader(body, "");
  reader.array("data", [&](const json::value& element, std::string path) -> Result<void> {
    Collection collection;
    RecordReader item(element, std::move(path));
    item.string("id", collection.ID);
    item.string("name", collection.Name);
    item.string("description", collection.Description);
    if (Result<void> r = item.status(); !r) return r;
    answer.Data.push_back(std::move(collection));
    return ok();
  });
  return reader.status();
}

Result<void> decodeSearchAnswer(const json::value& body, SearchAnswer& answer) {
  RecordReader reader(body, "");
  reader.array("data", [&](const json::value& element, std::string path) -> Result<void> {
    SearchResult hit;
    RecordReader item(element, std::move(path));
    item.string("id", hit.ID);
    item.number("ranking", hit.Ranking);
    item.string("context", hit.Context);
    item.nested("document", [&](const json::value& value, std::string documentPath) -> Result<void> {
      RecordReader document(value, std::move(documentPath));
      document.string("id", hit.Document.ID);
      document.string("title", hit.Document.Title);
      document.string("url", hit.Document.URL);
      return document.status();
    });
    if (Result<void> r = item.status(); !r) return r;
    answer.Data.push_back(std::move(hit));
    return ok();
  });
  return reader.status();
}

Result<void> decodeDocumentAnswer(const json::value& body, DocumentAnswer& answer) {
  RecordReader reader(body, "");
  reader.nested("data", [&](const json::value& value, std::string path) -> Result<void> {
    RecordReader data(value, std::move(path));
    data.string("id", answer.Data.ID);
    data.string("title", answer.Data.Title);
    data.nested("text", [&](const json::value& text, const std::string& textPath) -> Result<void> {
      if (!text.is_string()) {
        return Error("json: cannot unmarshal " + std::string(jsonTypeName(text)) + " into field " + textPath +
                     " of type string");
      }
      // Room for the heading the tool puts in front, so that a large text
      // is not copied once more to make it.
      const json::string& body = text.get_string();
      answer.Data.Text = buffers::take(body.size() + kDocumentHeadingExtra + answer.Data.Title.size());
      answer.Data.Text.assign(body.data(), body.size());
      return ok();
    });
    return data.status();
  });
  return reader.status();
}

Result<void> decodeCreateAnswer(const json::value& body, CreateAnswer& answer) {
  RecordReader reader(body, "");
  reader.nested("data", [&](const json::value& value, std::string path) -> Result<void> {
    RecordReader data(value, std::move(path));
    data.string("id", answer.Data.ID);
    data.string("title", answer.Data.Title);
    return data.status();
  });
  return reader.status();
}

}  // namespace quillory
