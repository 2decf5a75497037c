// The answers decoded the plain way, from a parsed tree read field by field
// with RecordReader: what the tools' own decoders must agree with, result,
// records and error texts alike. Shared by the tests and the answers fuzz
// target.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "tools/answers.h"

namespace quillory::reference {

inline void readPagination(const json::value& body, Pagination& paging) {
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

// A number member, read by the same rules as RecordReader's other members.
inline void readNumber(RecordReader& reader, std::string_view key, double& out) {
  reader.nested(key, [&](const json::value& value, const std::string& path) -> Result<void> {
    if (!value.is_number()) return Error(unmarshalError(jsonTypeName(value), path, "number"));
    out = value.to_number<double>();
    return ok();
  });
}

inline Result<void> decode(const json::value& body, CollectionsAnswer& answer) {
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

inline Result<void> decode(const json::value& body, SearchAnswer& answer) {
  RecordReader reader(body, "");
  reader.array("data", [&](const json::value& element, std::string path) -> Result<void> {
    SearchResult hit;
    RecordReader item(element, std::move(path));
    item.string("id", hit.ID);
    readNumber(item, "ranking", hit.Ranking);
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

inline Result<void> decode(const json::value& body, DocumentAnswer& answer) {
  RecordReader reader(body, "");
  reader.nested("data", [&](const json::value& value, std::string path) -> Result<void> {
    RecordReader data(value, std::move(path));
    data.string("id", answer.Data.ID);
    data.string("title", answer.Data.Title);
    data.string("text", answer.Body);
    answer.Data.Text = answer.Body;
    return data.status();
  });
  return reader.status();
}

inline Result<void> decode(const json::value& body, CreateAnswer& answer) {
  RecordReader reader(body, "");
  reader.nested("data", [&](const json::value& value, std::string path) -> Result<void> {
    RecordReader data(value, std::move(path));
    data.string("id", answer.Data.ID);
    data.string("title", answer.Data.Title);
    return data.status();
  });
  return reader.status();
}

// A decoded record as text, for comparing two of them.
inline std::string shown(const CollectionsAnswer& a) {
  std::string out = "limit " + std::to_string(a.Paging.Limit) + " next " + a.Paging.NextPath;
  for (const Collection& c : a.Data) out += "\n[" + c.ID + "|" + c.Name + "|" + c.Description + "]";
  return out;
}
inline std::string shown(const SearchAnswer& a) {
  std::string out;
  for (const SearchResult& h : a.Data) {
    out += "\n[" + h.ID + "|" + std::to_string(h.Ranking) + "|" + h.Context + "|" + h.Document.ID + "|" +
           h.Document.Title + "|" + h.Document.URL + "]";
  }
  return out;
}
inline std::string shown(const DocumentAnswer& a) {
  return a.Data.ID + "|" + a.Data.Title + "|" + std::string(a.Data.Text);
}
inline std::string shown(const CreateAnswer& a) { return a.Data.ID + "|" + a.Data.Title; }

// "" when decode (one of the tools' decoders) reads body as the reference
// does: the same success and record, or the same error text.
template <class T>
std::string difference(std::string_view body, Result<void> (*decode)(std::string&, T&)) {
  T expected;
  Result<json::value> parsed = parseJSON(body);
  Result<void> want = parsed ? reference::decode(*parsed, expected) : Result<void>(parsed.error());
  T got;
  std::string text(body);
  Result<void> have = decode(text, got);
  if (static_cast<bool>(want) != static_cast<bool>(have)) {
    return want ? "fails where the reference decodes: " + have.error().text()
                : "decodes where the reference fails with " + want.error().text();
  }
  if (!want) {
    if (want.error().text() != have.error().text()) {
      return "fails with " + have.error().text() + " where the reference says " + want.error().text();
    }
    return "";
  }
  if (shown(expected) != shown(got)) return "decodes " + shown(got) + " where the reference has " + shown(expected);
  return "";
}

}  // namespace quillory::reference
