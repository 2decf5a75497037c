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

// Where a value is: member Key of the record at Parent (none for the whole
// answer). Its path is only written out for a mismatch.
struct Place {
  const Place* Parent;
  std::string_view Key;
  std::string path() const { return Parent == nullptr ? std::string() : childPath(Parent->path(), Key); }
};

std::string_view kindName(Kind kind) {
  constexpr std::string_view kNames[] = {"null", "bool", "number", "string", "array", "object"};  // in Kind's order
  return kNames[static_cast<std::size_t>(kind)];
}

// Whether a value of kind want comes next. A null is read, and a value of
// another kind skipped and described in mismatch; after a fault nothing is.
bool comes(PullReader& in, Kind want, const Place& at, Mismatch& mismatch) {
  Kind kind;
  if (!in.peek(kind)) return false;
  if (kind == want) return true;
  if (kind == Kind::Null) {
    std::ignore = in.null();
  } else {
    std::ignore = in.skip();
    mismatch = unmarshalError(kindName(kind), at.path(), kindName(want));
  }
  return false;
}

// Each reader below reads the next value whole, whatever it is, and returns
// its mismatch; a fault of the reader is left for the caller to find in it.
// A null (or, after a fault, nothing) leaves the field empty.

Mismatch read(PullReader& in, const Place& at, std::string_view& out) {
  out = {};
  Mismatch mismatch;
  if (comes(in, Kind::String, at, mismatch)) std::ignore = in.string(out);
  return mismatch;
}

Mismatch read(PullReader& in, const Place& at, std::string& out) {
  std::string_view text;
  Mismatch mismatch = read(in, at, text);
  out.assign(text.data(), text.size());
  return mismatch;
}

Mismatch read(PullReader& in, const Place& at, double& out) {
  out = 0;
  Mismatch mismatch;
  JSONNumber n;
  if (!comes(in, Kind::Number, at, mismatch) || !in.number(n)) return mismatch;
  out = n.Type == JSONNumber::Int64    ? static_cast<double>(n.Int)
        : n.Type == JSONNumber::UInt64 ? static_cast<double>(n.Unsigned)
                                       : n.Real;
  return mismatch;
}

// Only a whole number that fits is read; any other number leaves it empty.
Mismatch read(PullReader& in, const Place& at, std::int64_t& out) {
  out = 0;
  Mismatch mismatch;
  JSONNumber n;
  if (comes(in, Kind::Number, at, mismatch) && in.number(n) && n.Type == JSONNumber::Int64) out = n.Int;
  return mismatch;
}

// How one field of a record R is read: its key, and a reader that reads the
// member's value whole (whatever it is) into the record and returns its
// mismatch.
template <class R>
struct Field {
  std::string_view Key;
  Mismatch (*Read)(PullReader& in, const Place& at, R& record);
};

// Reads an object (a null reads as an empty one) into record, member by
// member; members the record does not name are skipped. A repeated member's
// last value counts, and of the fields in mismatch the one named first in
// fields decides, as it does for a record read field by field from a tree.
template <class R, std::size_t N>
Mismatch readRecord(PullReader& in, const Place& at, R& record, const Field<R> (&fields)[N]) {
  Mismatch mismatch;
  if (!comes(in, Kind::Object, at, mismatch)) return mismatch;
  std::ignore = in.beginObject();
  std::array<Mismatch, N> mismatches;
  std::string_view key;
  while (in.nextMember(key)) {
    std::size_t i = 0;
    while (i < N && fields[i].Key != key) ++i;
    if (i == N) {
      std::ignore = in.skip();
    } else {
      mismatches[i] = fields[i].Read(in, {&at, key}, record);
    }
  }
  for (Mismatch& m : mismatches) {
    if (!m.empty()) return std::move(m);
  }
  return {};
}

// The readers of a record's Member: a string or a number, an object read
// with Fields, an array of such objects (a null leaves it empty; the
// elements after the first in mismatch are only skipped).
template <auto Member, class R>
Mismatch member(PullReader& in, const Place& at, R& record) {
  return read(in, at, record.*Member);
}
template <auto Member, const auto& Fields, class R>
Mismatch object(PullReader& in, const Place& at, R& record) {
  record.*Member = {};
  return readRecord(in, at, record.*Member, Fields);
}
template <auto Member, const auto& Fields, class R>
Mismatch array(PullReader& in, const Place& at, R& record) {
  auto& out = record.*Member;
  out.clear();
  Mismatch mismatch;
  if (!comes(in, Kind::Array, at, mismatch)) return mismatch;
  std::ignore = in.beginArray();
  while (in.nextElement()) {
    if (!mismatch.empty()) {
      std::ignore = in.skip();
      continue;
    }
    mismatch = readRecord(in, at, out.emplace_back(), Fields);
    if (!mismatch.empty()) out.pop_back();
  }
  return mismatch;
}

// Reads the whole body into record; a malformed body is the reader's fault,
// which counts before any mismatch.
template <class R, std::size_t N>
Result<void> decodeBody(std::string& body, R& record, const Field<R> (&fields)[N]) {
  PullReader in(body.data(), body.size());
  Mismatch m = readRecord(in, {nullptr, {}}, record, fields);
  if (!in.failed()) std::ignore = in.finish();
  if (in.failed()) return in.error();
  if (!m.empty()) return Error(std::move(m));
  return ok();
}

constexpr Field<Pagination> kPagination[] = {
    {"limit", member<&Pagination::Limit>},
    {"nextPath", member<&Pagination::NextPath>},
};

// Leniently, as Pagination says: whatever is not of the expected kind is
// skipped and leaves the field empty.
Mismatch readPagination(PullReader& in, const Place& at, CollectionsAnswer& answer) {
  std::ignore = object<&CollectionsAnswer::Paging, kPagination>(in, at, answer);
  return {};
}

// A document as read: its text stays in the answer until the decode is over.
struct DocumentInAnswer {
  std::string ID;
  std::string Title;
  std::string_view Text;
};

constexpr Field<Collection> kCollection[] = {
    {"id", member<&Collection::ID>},
    {"name", member<&Collection::Name>},
    {"description", member<&Collection::Description>},
};
constexpr Field<CollectionsAnswer> kCollectionsAnswer[] = {
    {"data", array<&CollectionsAnswer::Data, kCollection>},
    {"pagination", readPagination},
};

constexpr Field<SearchDocument> kSearchDocument[] = {
    {"id", member<&SearchDocument::ID>},
    {"title", member<&SearchDocument::Title>},
    {"url", member<&SearchDocument::URL>},
};
constexpr Field<SearchResult> kSearchResult[] = {
    {"id", member<&SearchResult::ID>},
    {"ranking", member<&SearchResult::Ranking>},
    {"context", member<&SearchResult::Context>},
    {"document", object<&SearchResult::Document, kSearchDocument>},
};
constexpr Field<SearchAnswer> kSearchAnswer[] = {
    {"data", array<&SearchAnswer::Data, kSearchResult>},
};

constexpr Field<DocumentInAnswer> kDocument[] = {
    {"id", member<&DocumentInAnswer::ID>},
    {"title", member<&DocumentInAnswer::Title>},
    {"text", member<&DocumentInAnswer::Text>},
};
constexpr Field<DocumentInAnswer> kDocumentAnswer[] = {
    {"data",
     [](PullReader& in, const Place& at, DocumentInAnswer& read) {
       read = DocumentInAnswer{};
       return readRecord(in, at, read, kDocument);
     }},
};

constexpr Field<CreatedDocument> kCreated[] = {
    {"id", member<&CreatedDocument::ID>},
    {"title", member<&CreatedDocument::Title>},
};
constexpr Field<CreateAnswer> kCreateAnswer[] = {
    {"data", object<&CreateAnswer::Data, kCreated>},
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
  answer.Data.ID = std::move(read.ID);
  answer.Data.Title = std::move(read.Title);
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
