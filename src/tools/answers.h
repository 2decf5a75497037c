// The records that the tools read from Outline's answers, one decode function
// each, reading the answer's body straight into the record. Decoding follows
// the same rules everywhere: the body must be one JSON text; unknown members
// are ignored; null or absent members leave a field empty; a repeated member
// counts as its last value; and a member of the wrong JSON type fails the
// whole answer, with the first mismatch in the order the record names its
// fields.
#pragma once

#include <cstdint>
#include <string>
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

// documents.info
struct Document {
  std::string ID;
  std::string Title;
  std::string Text;
};

struct DocumentAnswer {
  Document Data;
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
// body's memory for a text that fills most of it, so that a large document
// is never copied.
[[nodiscard]] Result<void> decodeCollectionsAnswer(std::string& body, CollectionsAnswer& answer);
[[nodiscard]] Result<void> decodeSearchAnswer(std::string& body, SearchAnswer& answer);
[[nodiscard]] Result<void> decodeDocumentAnswer(std::string& body, DocumentAnswer& answer);
[[nodiscard]] Result<void> decodeCreateAnswer(std::string& body, CreateAnswer& answer);

}  // namespace quillory
