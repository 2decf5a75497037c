// The records that the tools read from Outline's answers, one decode function
// each. Decoding follows the same rules everywhere: unknown members are
// ignored, null or absent members leave a field empty, and a member of the
// wrong JSON type fails the whole answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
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

// documents.info. Text is decoded with room for kDocumentHeadingExtra bytes
// plus the title's in front of it.
inline constexpr std::size_t kDocumentHeadingExtra = 4;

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

// Each fills its record from a parsed answer body, or fails with the first
// type mismatch ("json: cannot unmarshal ...").
[[nodiscard]] Result<void> decodeCollectionsAnswer(const json::value& body, CollectionsAnswer& answer);
[[nodiscard]] Result<void> decodeSearchAnswer(const json::value& body, SearchAnswer& answer);
[[nodiscard]] Result<void> decodeDocumentAnswer(const json::value& body, DocumentAnswer& answer);
[[nodiscard]] Result<void> decodeCreateAnswer(const json::value& body, CreateAnswer& answer);

}  // namespace quillory
