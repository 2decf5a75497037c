/*
 * Maps the JSON members of each answer to record fields through constant tables, which nest where
 * the JSON does, and hands body, record and table to decodeText. The document answer differs: its
 * text is a view into the body, so the record takes over the body first. textBehind() can later
 * turn that same memory into the reply.
 */
#include "tools/answers.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "base/json_decode.h"

namespace quillory {

namespace {

using namespace decoding;

constexpr TextField<Pagination> kPagination[] = {
    {"limit", member<&Pagination::Limit>},
    {"nextPath", member<&Pagination::NextPath>},
};

// Leniently, as Pagination says.
Mismatch readPagination(PullReader& in, const Place& at, CollectionsAnswer& answer) {
  // Dropping the mismatch keeps a badly typed pagination from failing the collections decoded
  // beside it.
  std::ignore = object<&CollectionsAnswer::Paging, kPagination>(in, at, answer);
  return {};
}

constexpr TextField<Collection> kCollection[] = {
    {"id", member<&Collection::ID>},
    {"name", member<&Collection::Name>},
    {"description", member<&Collection::Description>},
};
constexpr TextField<CollectionsAnswer> kCollectionsAnswer[] = {
    {"data", array<&CollectionsAnswer::Data, kCollection>},
    {"pagination", readPagination},
};

constexpr TextField<SearchDocument> kSearchDocument[] = {
    {"id", member<&SearchDocument::ID>},
    {"title", member<&SearchDocument::Title>},
    {"url", member<&SearchDocument::URL>},
};
constexpr TextField<SearchResult> kSearchResult[] = {
    {"id", member<&SearchResult::ID>},
    {"ranking", member<&SearchResult::Ranking>},
    {"context", member<&SearchResult::Context>},
    {"document", object<&SearchResult::Document, kSearchDocument>},
};
constexpr TextField<SearchAnswer> kSearchAnswer[] = {
    {"data", array<&SearchAnswer::Data, kSearchResult>},
};

constexpr TextField<Document> kDocument[] = {
    {"id", member<&Document::ID>},
    {"title", member<&Document::Title>},
    {"text", member<&Document::Text>},
};
constexpr TextField<DocumentAnswer> kDocumentAnswer[] = {
    {"data", object<&DocumentAnswer::Data, kDocument>},
};

constexpr TextField<CreatedDocument> kCreated[] = {
    {"id", member<&CreatedDocument::ID>},
    {"title", member<&CreatedDocument::Title>},
};
constexpr TextField<CreateAnswer> kCreateAnswer[] = {
    {"data", object<&CreateAnswer::Data, kCreated>},
};

}  // namespace

Result<void> decodeCollectionsAnswer(std::string& body, CollectionsAnswer& answer) {
  return decodeText(body, answer, kCollectionsAnswer);
}

Result<void> decodeSearchAnswer(std::string& body, SearchAnswer& answer) {
  return decodeText(body, answer, kSearchAnswer);
}

Result<void> decodeDocumentAnswer(std::string& body, DocumentAnswer& answer) {
  // The move comes before decoding so that Data.Text points into the string the answer keeps, not
  // into the caller's.
  answer.Body = std::move(body);
  return decodeText(answer.Body, answer, kDocumentAnswer);
}

std::string textBehind(DocumentAnswer& answer, std::string_view head) {
  const std::string_view text = answer.Data.Text;
  std::string& body = answer.Body;
  // With a body of 1000 bytes and a head of 20, a text of 900 reuses the body; one of 400 is under
  // half, and one of 990 would need 1010 bytes, so both are copied. head must not point into the
  // body, which is overwritten below.
  if (text.size() < body.size() / 2 || head.size() + text.size() > body.size()) {
    std::string out;
    out.reserve(head.size() + text.size());
    out.append(head).append(text);
    return out;
  }
  // The text is most of the answer: the answer's memory becomes the reply's.
  std::memmove(body.data() + head.size(), text.data(), text.size());
  // Only now, as writing head first could overwrite the start of a text not yet moved.
  std::memcpy(body.data(), head.data(), head.size());
  body.resize(head.size() + text.size());
  // The view would otherwise point into memory that is about to leave the answer.
  answer.Data.Text = {};
  return std::move(body);
}

Result<void> decodeCreateAnswer(std::string& body, CreateAnswer& answer) {
  return decodeText(body, answer, kCreateAnswer);
}

}  // namespace quillory
