#include "tools/answers.h"

#include <array>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/json_reader.h"

namespace quillory {

namespace {

using Kind = PullReader::Kind;

// A field's type mismatch, or empty when there is none.
using Mismatch = std::string;

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Skips the value of the wrong kind that comes next and describes it.
Mismatch mismatch(PullReader& in, Kind kind, const std::string& path, std::string_view want) {
  std::ignore = in.skip();
  return "json: cannot unmarshal " + std::string(kindName(kind)) + " into " +
         (path.empty() ? std::string("record") : "field " + path) + " of type " + std::string(want);
}

// Each reader below reads the next value whole, whatever it is, and returns
// its mismatch; a fault of the reader is left for the caller to find in it.
// A null (or, after a fault, nothing) leaves the field empty.

Mismatch readString(PullReader& in, const std::string& path, std::string_view& out) {
  out = {};
  Kind kind;
  if (!in.peek(kind)) return {};
  if (kind == Kind::Null) {
    std::ignore = in.null();
    return {};
  }
  if (kind != Kind::String) return mismatch(in, kind, path, "string");
  std::ignore = in.string(out);
  return {};
}

Mismatch readString(PullReader& in, const std::string& path, std::string& out) {
  std::string_view text;
  Mismatch m = readString(in, path, text);
  out.assign(text.data(), text.size());
  return m;
}

Mismatch readNumber(PullReader& in, const std::string& path, double& out) {
  out = 0;
  Kind kind;
  if (!in.peek(kind)) return {};
  if (kind == Kind::Null) {
    std::ignore = in.null();
    return {};
  }
  if (kind != Kind::Number) return mismatch(in, kind, path, "number");
  JSONNumber n;
  if (!in.number(n)) return {};
  switch (n.Type) {
    case JSONNumber::Int64:
      out = static_cast<double>(n.Int);
      break;
    case JSONNumber::UInt64:
      out = static_cast<double>(n.Unsigned);
      break;
    case JSONNumber::Double:
      out = n.Real;
      break;
  }
  return {};
}

// Reads an object (a null reads as an empty one) member by member. The
// record's fields are named in order in names; the value of each member
// goes to readField(index, path), which reads it and returns its mismatch,
// index -1 for a member the record does not name (path empty). A repeated
// member's last value counts, and of the fields in mismatch the one named
// first decides, as it would for a record read field by field from a tree.
template <std::size_t N, class ReadField>
Mismatch readRecord(PullReader& in, const std::string& path, const std::array<std::string_view, N>& names,
                    ReadField readField) {
  Kind kind;
  if (!in.peek(kind)) return {};
  if (kind == Kind::Null) {
    std::ignore = in.null();
    return {};
  }
  if (kind != Kind::Object) return mismatch(in, kind, path, "object");
  std::ignore = in.beginObject();
  std::array<Mismatch, N> mismatches;
  std::string_view key;
  while (in.nextMember(key)) {
    int index = -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) index = static_cast<int>(i);
    }
    if (index < 0) {
      readField(-1, key, std::string());
    } else {
      mismatches[static_cast<std::size_t>(index)] = readField(index, key, childPath(path, key));
    }
  }
  for (Mismatch& m : mismatches) {
    if (!m.empty()) return std::move(m);
  }
  return {};
}

// Reads an array (a null leaves it empty): each element goes to
// readElement(path), which reads it and returns its mismatch. The elements
// after the first in mismatch are only skipped.
template <class ReadElement>
Mismatch readArray(PullReader& in, const std::string& path, ReadElement readElement) {
  Kind kind;
  if (!in.peek(kind)) return {};
  if (kind == Kind::Null) {
    std::ignore = in.null();
    return {};
  }
  if (kind != Kind::Array) return mismatch(in, kind, path, "array");
  std::ignore = in.beginArray();
  Mismatch first;
  while (in.nextElement()) {
    if (first.empty()) {
      first = readElement(path);
    } else {
      std::ignore = in.skip();
    }
  }
  return first;
}

// Reads the body with decode(in), which reads its one value whole and
// returns its mismatch; a malformed body is the reader's fault instead.
template <class Decode>
Result<void> decodeBody(std::string& body, Decode decode) {
  PullReader in(body.data(), body.size());
  Mismatch m = decode(in);
  if (!in.failed()) std::ignore = in.finish();
  if (in.failed()) return in.error();
  if (!m.empty()) return Error(std::move(m));
  return ok();
}

// Leniently, as Pagination says: whatever is not of the expected kind is
// skipped and leaves the field empty.
void readPagination(PullReader& in, Pagination& paging) {
  paging = Pagination{};
  Kind kind;
  if (!in.peek(kind)) return;
  if (kind != Kind::Object) {
    std::ignore = in.skip();
    return;
  }
  std::ignore = in.beginObject();
  std::string_view key;
  while (in.nextMember(key)) {
    if (key == "limit") {
      paging.Limit = 0;
      JSONNumber n;
      if (in.peek(kind) && kind == Kind::Number) {
        if (in.number(n) && n.Type == JSONNumber::Int64) paging.Limit = n.Int;
        continue;
      }
    } else if (key == "nextPath") {
      paging.NextPath.clear();
      std::string_view next;
      if (in.peek(kind) && kind == Kind::String) {
        if (in.string(next)) paging.NextPath.assign(next.data(), next.size());
        continue;
      }
    }
    std::ignore = in.skip();
  }
}

constexpr std::array<std::string_view, 3> kCollectionFields = {"id", "name", "description"};
constexpr std::array<std::string_view, 4> kSearchFields = {"id", "ranking", "context", "document"};
constexpr std::array<std::string_view, 3> kSearchDocumentFields = {"id", "title", "url"};
constexpr std::array<std::string_view, 3> kDocumentFields = {"id", "title", "text"};
constexpr std::array<std::string_view, 2> kCreatedFields = {"id", "title"};
constexpr std::array<std::string_view, 1> kDataField = {"data"};

}  // namespace

Result<void> decodeCollectionsAnswer(std::string& body, CollectionsAnswer& answer) {
  return decodeBody(body, [&](PullReader& in) {
    return readRecord(in, "", kDataField, [&](int index, std::string_view key, const std::string& path) -> Mismatch {
      if (index < 0) {
        if (key == "pagination") {
          readPagination(in, answer.Paging);
        } else {
          std::ignore = in.skip();
        }
        return {};
      }
      answer.Data.clear();
      return readArray(in, path, [&](const std::string& elementPath) {
        Collection collection;
        Mismatch m = readRecord(in, elementPath, kCollectionFields,
                                [&](int field, std::string_view, const std::string& fieldPath) -> Mismatch {
                                  switch (field) {
                                    case 0:
                                      return readString(in, fieldPath, collection.ID);
                                    case 1:
                                      return readString(in, fieldPath, collection.Name);
                                    case 2:
                                      return readString(in, fieldPath, collection.Description);
                                  }
                                  std::ignore = in.skip();
                                  return {};
                                });
        if (m.empty()) answer.Data.push_back(std::move(collection));
        return m;
      });
    });
  });
}

Result<void> decodeSearchAnswer(std::string& body, SearchAnswer& answer) {
  return decodeBody(body, [&](PullReader& in) {
    return readRecord(in, "", kDataField, [&](int index, std::string_view, const std::string& path) -> Mismatch {
      if (index < 0) {
        std::ignore = in.skip();
        return {};
      }
      answer.Data.clear();
      return readArray(in, path, [&](const std::string& elementPath) {
        SearchResult hit;
        Mismatch m = readRecord(
            in, elementPath, kSearchFields, [&](int field, std::string_view, const std::string& fieldPath) -> Mismatch {
              switch (field) {
                case 0:
                  return readString(in, fieldPath, hit.ID);
                case 1:
                  return readNumber(in, fieldPath, hit.Ranking);
                case 2:
                  return readString(in, fieldPath, hit.Context);
                case 3:
                  hit.Document = SearchDocument{};
                  return readRecord(in, fieldPath, kSearchDocumentFields,
                                    [&](int documentField, std::string_view, const std::string& p) -> Mismatch {
                                      switch (documentField) {
                                        case 0:
                                          return readString(in, p, hit.Document.ID);
                                        case 1:
                                          return readString(in, p, hit.Document.Title);
                                        case 2:
                                          return readString(in, p, hit.Document.URL);
                                      }
                                      std::ignore = in.skip();
                                      return {};
                                    });
              }
              std::ignore = in.skip();
              return {};
            });
        if (m.empty()) answer.Data.push_back(std::move(hit));
        return m;
      });
    });
  });
}

Result<void> decodeDocumentAnswer(std::string& body, DocumentAnswer& answer) {
  std::string_view text;  // in body, unescaped
  Result<void> decoded = decodeBody(body, [&](PullReader& in) {
    return readRecord(in, "", kDataField, [&](int index, std::string_view, const std::string& path) -> Mismatch {
      if (index < 0) {
        std::ignore = in.skip();
        return {};
      }
      answer.Data = Document{};
      text = {};
      return readRecord(in, path, kDocumentFields,
                        [&](int field, std::string_view, const std::string& fieldPath) -> Mismatch {
                          switch (field) {
                            case 0:
                              return readString(in, fieldPath, answer.Data.ID);
                            case 1:
                              return readString(in, fieldPath, answer.Data.Title);
                            case 2:
                              return readString(in, fieldPath, text);
                          }
                          std::ignore = in.skip();
                          return {};
                        });
    });
  });
  if (!decoded) return decoded;
  if (text.size() < body.size() / 2) {
    answer.Data.Text.assign(text.data(), text.size());
    return ok();
  }
  // The text is most of the answer: the answer's memory becomes the text's.
  std::memmove(body.data(), text.data(), text.size());
  body.resize(text.size());
  answer.Data.Text = std::move(body);
  return ok();
}

Result<void> decodeCreateAnswer(std::string& body, CreateAnswer& answer) {
  return decodeBody(body, [&](PullReader& in) {
    return readRecord(in, "", kDataField, [&](int index, std::string_view, const std::string& path) -> Mismatch {
      if (index < 0) {
        std::ignore = in.skip();
        return {};
      }
      answer.Data = CreatedDocument{};
      return readRecord(in, path, kCreatedFields,
                        [&](int field, std::string_view, const std::string& fieldPath) -> Mismatch {
                          switch (field) {
                            case 0:
                              return readString(in, fieldPath, answer.Data.ID);
                            case 1:
                              return readString(in, fieldPath, answer.Data.Title);
                          }
                          std::ignore = in.skip();
                          return {};
                        });
    });
  });
}

}  // namespace quillory
