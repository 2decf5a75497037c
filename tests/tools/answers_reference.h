// The answers decoded the plain way, from a parsed tree read field by field
// with Boost.JSON's own accessors: what the tools' decoders must agree with,
// result, records and error texts alike. Shared by the tests and the answers
// fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json_decode.h"
#include "tools/answers.h"

namespace quillory::reference {

// Paging is read leniently: a member that is absent or of another kind leaves its field of paging
// as it was, and no error comes back. The limit counts only when the parser holds it as an int64,
// so 2 is taken while 2.0 and "2" are passed over.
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

// Reads the members of an object (or of a null, as an empty one) in the order
// asked, keeping the first mismatch; after it nothing more is read.
class PlainRecord {
 public:
  // A value that is neither object nor null is recorded as an error here, which turns every later
  // read into a no-op. The text is built from path_ because path has already been moved from. The
  // record keeps a pointer into value, so value must outlive it.
  PlainRecord(const json::value& value, std::string path) : path_(std::move(path)) {
    if (value.is_object()) {
      object_ = &value.get_object();
    } else if (!value.is_null()) {
      error_ = mismatch(value, path_, "object");
    }
  }

  // out keeps its earlier value when the member is absent, null or of another kind.
  void string(std::string_view key, std::string& out) {
    nested(key, [&](const json::value& v, const std::string& path) -> Result<void> {
      if (!v.is_string()) return Error(mismatch(v, path, "string"));
      out = v.get_string();
      return ok();
    });
  }
  void number(std::string_view key, double& out) {
    nested(key, [&](const json::value& v, const std::string& path) -> Result<void> {
      if (!v.is_number()) return Error(mismatch(v, path, "number"));
      // Integers are numbers too: a ranking written as 1 is read as 1.0.
      out = v.to_number<double>();
      return ok();
    });
  }
  // decode(value, path) for a member present and not null.
  template <class F>
  void nested(std::string_view key, F&& decode) {
    // All reads pass through here, so this test is what stops them after the first mismatch. An
    // absent member and a null one are treated alike: decode is not called and no error is set.
    const json::value* v = object_ != nullptr && error_.empty() ? object_->if_contains(key) : nullptr;
    if (v == nullptr || v->is_null()) return;
    // The path grows by one key per level. At the root path_ is empty and "data" stays "data"; one
    // level down "id" becomes "data.id".
    const std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    // An empty error_ means no failure, so decode must return a text that is not empty for its
    // error to count.
    if (Result<void> r = decode(*v, path); !r) error_ = r.error().text();
  }
  // decodeEach(element, path) for each element of an array member.
  template <class F>
  void array(std::string_view key, F&& decodeEach) {
    nested(key, [&](const json::value& v, const std::string& path) -> Result<void> {
      if (!v.is_array()) return Error(mismatch(v, path, "array"));
      for (const json::value& element : v.get_array()) {
        // Elements are given the path of the array itself, without an index, so a bad id is
        // reported as data.id whichever element holds it. The first failing element ends the loop.
        if (Result<void> r = decodeEach(element, path); !r) return r;
      }
      return ok();
    });
  }
  // Ask for this after the last read: the reads return nothing, and a mismatch is lost if nobody
  // asks.
  [[nodiscard]] Result<void> status() const {
    if (!error_.empty()) return Error(error_);
    return ok();
  }

 private:
  static std::string mismatch(const json::value& v, const std::string& path, std::string_view want) {
    // Boost.JSON calls its number kinds int64, uint64 and double; error texts say number for all
    // three.
    return unmarshalError(v.is_number() ? "number" : json::to_string(v.kind()), path, want);
  }

  const json::object* object_ = nullptr;
  std::string path_;
  std::string error_;
};

inline Result<void> decode(const json::value& body, CollectionsAnswer& answer) {
  readPagination(body, answer.Paging);
  PlainRecord reader(body, "");
  reader.array("data", [&](const json::value& element, std::string path) -> Result<void> {
    Collection collection;
    PlainRecord item(element, std::move(path));
    item.string("id", collection.ID);
    item.string("name", collection.Name);
    item.string("description", collection.Description);
    // A failing element is not added, though those before it stay in answer.Data. A null element
    // reads as an empty record and is added.
    if (Result<void> r = item.status(); !r) return r;
    answer.Data.push_back(std::move(collection));
    return ok();
  });
  return reader.status();
}

inline Result<void> decode(const json::value& body, SearchAnswer& answer) {
  PlainRecord reader(body, "");
  reader.array("data", [&](const json::value& element, std::string path) -> Result<void> {
    SearchResult hit;
    PlainRecord item(element, std::move(path));
    item.string("id", hit.ID);
    item.number("ranking", hit.Ranking);
    item.string("context", hit.Context);
    // Paths build up through the three levels: for {"data":[{"document":{"url":5}}]} they are
    // data, data.document and data.document.url. The status of the inner record becomes the error
    // of item, which then passes it on to reader.
    item.nested("document", [&](const json::value& value, std::string documentPath) -> Result<void> {
      PlainRecord document(value, std::move(documentPath));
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
  PlainRecord reader(body, "");
  reader.nested("data", [&](const json::value& value, std::string path) -> Result<void> {
    PlainRecord data(value, std::move(path));
    data.string("id", answer.Data.ID);
    data.string("title", answer.Data.Title);
    data.string("text", answer.Body);
    // Body has to be filled before Data.Text is taken from it. After a mismatch in id or title the
    // text is not read, and Body stays as it was.
    answer.Data.Text = answer.Body;
    return data.status();
  });
  return reader.status();
}

inline Result<void> decode(const json::value& body, CreateAnswer& answer) {
  PlainRecord reader(body, "");
  // Absent or null data is a success that leaves answer.Data untouched.
  reader.nested("data", [&](const json::value& value, std::string path) -> Result<void> {
    PlainRecord data(value, std::move(path));
    data.string("id", answer.Data.ID);
    data.string("title", answer.Data.Title);
    return data.status();
  });
  return reader.status();
}

// A decoded record as text, for comparing two of them.
inline std::string shown(const CollectionsAnswer& a) {
  // Paging is part of the text, so two answers with equal collections but a different limit or
  // next path still differ.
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
  // A body that does not parse makes the parser's error the wanted result, and the decoder under
  // test must give the same text. The call is qualified because the parameter decode hides the
  // functions of that name.
  Result<void> want = parsed ? reference::decode(*parsed, expected) : Result<void>(parsed.error());
  T got;
  // The decoder takes a string it may change, so it gets a copy of body, which lives until the
  // records have been compared.
  std::string text(body);
  Result<void> have = decode(text, got);
  if (static_cast<bool>(want) != static_cast<bool>(have)) {
    return want ? "fails where the reference decodes: " + have.error().text()
                : "decodes where the reference fails with " + want.error().text();
  }
  if (!want) {
    // When both fail only the error texts count; whatever was filled in before the failure is not
    // compared.
    if (want.error().text() != have.error().text()) {
      return "fails with " + have.error().text() + " where the reference says " + want.error().text();
    }
    return "";
  }
  if (shown(expected) != shown(got)) return "decodes " + shown(got) + " where the reference has " + shown(expected);
  return "";
}

}  // namespace quillory::reference
