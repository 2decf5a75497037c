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
  return unmarshalError(kindName(kind), path, want);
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

// How one field of a record R is read: its key, and a reader that reads the
// member's value whole (whatever it is) into the record and returns its
// mismatch.
template <class R>
struct Field {
  std::string_view Key;
  Mismatch (*Read)(PullReader& in, const std::string& path, R& record);
};

// Reads an object (a null reads as an empty one) into record, member by
// member; members the record does not name are skipped. A repeated member's
// last value counts, and of the fields in mismatch the one named first in
// fields decides, as it does for a record read field by field from a tree.
template <class R, std::size_t N>
Mismatch readRecord(PullReader& in, const std::string& path, R& record, const Field<R> (&fields)[N]) {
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
    std::size_t i = 0;
    while (i < N && fields[i].Key != key) ++i;
    if (i == N) {
      std::ignore = in.skip();
    } else {
      mismatches[i] = fields[i].Read(in, childPath(path, key), record);
    }
  }
  for (Mismatch& m : mismatches) {
    if (!m.empty()) return std::move(m);
  }
  return {};
}

// Reads an array (a null leaves it empty) of records into out. The elements
// after the first in mismatch are only skipped.
template <class R, std::size_t N>
Mismatch readRecords(PullReader& in, const std::string& path, std::vector<R>& out, const Field<R> (&fields)[N]) {
  out.clear();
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
    if (!first.empty()) {
      std::ignore = in.skip();
      continue;
    }
    R element;
    first = readRecord(in, path, element, fields);
    if (first.empty()) out.push_back(std::move(element));
  }
  return first;
}

// Reads the whole body into record; a malformed body is the reader's fault,
// which counts before any mismatch.
template <class R, std::size_t N>
Result<void> decodeBody(std::string& body, R& record, const Field<R> (&fields)[N]) {
  PullReader in(body.data(), body.size());
  Mismatch m = readRecord(in, "", record, fields);
  if (!in.failed()) std::ignore = in.finish();
  if (in.failed()) return in.error();
  if (!m.empty()) return Error(std::move(m));
  return ok();
}

// Leniently, as Pagination says: whatever is not of the expected kind is
// skipped and leaves the field empty.
Mismatch readPagination(PullReader& in, const std::string&, CollectionsAnswer& answer) {
  Pagination& paging = answer.Paging;
  paging = Pagination{};
  Kind kind;
  if (!in.peek(kind)) return {};
  if (kind != Kind::Object) {
    std::ignore = in.skip();
    return {};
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
  return {};
}

// A document as read: its text stays in the answer until the decode is over.
struct DocumentInAnswer {
  Document Data;
  std::string_view Text;
};

using In = PullReader;
using Path = const std::string&;

constexpr Field<Collection> kCollection[] = {
    {"id", [](In& in, Path p, Collection& r) { return readString(in, p, r.ID); }},
    {"name", [](In& in, Path p, Collection& r) { return readString(in, p, r.Name); }},
    {"description", [](In& in, Path p, Collection& r) { return readString(in, p, r.Description); }},
};
constexpr Field<CollectionsAnswer> kCollectionsAnswer[] = {
    {"data", [](In& in, Path p, CollectionsAnswer& r) { return readRecords(in, p, r.Data, kCollection); }},
    {"pagination", readPagination},
};

constexpr Field<SearchDocument> kSearchDocument[] = {
    {"id", [](In& in, Path p, SearchDocument& r) { return readString(in, p, r.ID); }},
    {"title", [](In& in, Path p, SearchDocument& r) { return readString(in, p, r.Title); }},
    {"url", [](In& in, Path p, SearchDocument& r) { return readString(in, p, r.URL); }},
};
constexpr Field<SearchResult> kSearchResult[] = {
    {"id", [](In& in, Path p, SearchResult& r) { return readString(in, p, r.ID); }},
    {"ranking", [](In& in, Path p, SearchResult& r) { return readNumber(in, p, r.Ranking); }},
    {"context", [](In& in, Path p, SearchResult& r) { return readString(in, p, r.Context); }},
    {"document",
     [](In& in, Path p, SearchResult& r) {
       r.Document = SearchDocument{};
       return readRecord(in, p, r.Document, kSearchDocument);
     }},
};
constexpr Field<SearchAnswer> kSearchAnswer[] = {
    {"data", [](In& in, Path p, SearchAnswer& r) { return readRecords(in, p, r.Data, kSearchResult); }},
};

constexpr Field<DocumentInAnswer> kDocument[] = {
    {"id", [](In& in, Path p, DocumentInAnswer& r) { return readString(in, p, r.Data.ID); }},
    {"title", [](In& in, Path p, DocumentInAnswer& r) { return readString(in, p, r.Data.Title); }},
    {"text", [](In& in, Path p, DocumentInAnswer& r) { return readString(in, p, r.Text); }},
};
constexpr Field<DocumentInAnswer> kDocumentAnswer[] = {
    {"data",
     [](In& in, Path p, DocumentInAnswer& r) {
       r = DocumentInAnswer{};
       return readRecord(in, p, r, kDocument);
     }},
};

constexpr Field<CreatedDocument> kCreated[] = {
    {"id", [](In& in, Path p, CreatedDocument& r) { return readString(in, p, r.ID); }},
    {"title", [](In& in, Path p, CreatedDocument& r) { return readString(in, p, r.Title); }},
};
constexpr Field<CreateAnswer> kCreateAnswer[] = {
    {"data",
     [](In& in, Path p, CreateAnswer& r) {
       r.Data = CreatedDocument{};
       return readRecord(in, p, r.Data, kCreated);
     }},
};

}  // namespace

Result<void> decodeCollectionsAnswer(std::string& body, CollectionsAnswer& answer) {
  return decodeBody(body, answer, kCollectionsAnswer);
}

Result<void> decodeSearchAnswer(std::string& body, SearchAnswer& answer) {
  return decodeBody(body, answer, kSearchAnswer);
}

Result<void> decodeDocumentAnswer(std::string& body, DocumentAnswer& answer) {
  DocumentInAnswer read;
  if (Result<void> r = decodeBody(body, read, kDocumentAnswer); !r) return r;
  answer.Data = std::move(read.Data);
  if (read.Text.size() < body.size() / 2) {
    answer.Data.Text.assign(read.Text.data(), read.Text.size());
    return ok();
  }
  // The text is most of the answer: the answer's memory becomes the text's.
  std::memmove(body.data(), read.Text.data(), read.Text.size());
  body.resize(read.Text.size());
  answer.Data.Text = std::move(body);
  return ok();
}

Result<void> decodeCreateAnswer(std::string& body, CreateAnswer& answer) {
  return decodeBody(body, answer, kCreateAnswer);
}

}  // namespace quillory
