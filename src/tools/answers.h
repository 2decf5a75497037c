// The records that the tools read from Outline's answers, one decode function
// each, reading the answer's body straight into the record by the rules of
// base/json_decode.h; the body must be one JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillory {

// collections.list
struct Collection {
  std::string ID;
  std::string Name;
  std::string Description;
};

// Where an answer sits among the pages of a list. Read leniently: members
// that are absent or of another type leave it empty, which ends the paging
// instead of failing an answer that is good on its own.
struct Pagination {
  int64_t Limit = 0;
  std::string NextPath;
};

struct CollectionsAnswer {
  std::vector<Collection> Data;
  Pagination Paging;
};

// documents.search
struct SearchDocument {
  std::string ID;
  std::string Title;
  std::string URL;
};

struct SearchResult {
  std::string ID;
  // Outline sends a fraction here, so any number is accepted; never shown.
  double Ranking = 0;
  std::string Context;
  SearchDocument Document;
};

struct SearchAnswer {
  std::vector<SearchResult> Data;
};

// documents.info. The text stays in the answer's body, decoded in place, so
// the answer stays where it is once decoded.
struct Document {
  std::string ID;
  std::string Title;
  std::string_view Text;  // in Body
};

struct DocumentAnswer {
  Document Data;
  std::string Body;
};

// documents.create
struct CreatedDocument {
  std::string ID;
  std::string Title;
};

struct CreateAnswer {
  CreatedDocument Data;
};

// Each fills its record from an answer's body, or fails with the reader's
// description of a malformed body ("syntax error", ...) or else the first
// type mismatch ("json: cannot unmarshal ..."). The body's strings are
// unescaped in place, so it is left changed; decodeDocumentAnswer takes the
// body into the answer.
[[nodiscard]] Result<void> decodeCollectionsAnswer(std::string& body, CollectionsAnswer& answer);
[[nodiscard]] Result<void> decodeSearchAnswer(std::string& body, SearchAnswer& answer);
[[nodiscard]] Result<void> decodeDocumentAnswer(std::string& body, DocumentAnswer& answer);
[[nodiscard]] Result<void> decodeCreateAnswer(std::string& body, CreateAnswer& answer);

// head followed by the document's text. A text that fills most of the answer
// is moved once, behind head, in the answer's own memory, which the answer
// then no longer holds: a large document is never copied.
std::string textBehind(DocumentAnswer& answer, std::string_view head);

}  // namespace quillory
