// The decoding of Outline's answers: the first byte picks the record, the
// rest is parsed as an answer body and decoded into it. A decode either fails
// with a text or fills the record; it never crashes, whatever the shape.
#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "tools/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillory;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Result<json::value> parsed = parseJSON(body);
  if (!parsed) return 0;
  switch (data[0] % 4) {
    case 0: {
      CollectionsAnswer answer;
      std::ignore = decodeCollectionsAnswer(*parsed, answer);
      break;
    }
    case 1: {
      SearchAnswer answer;
      std::ignore = decodeSearchAnswer(*parsed, answer);
      break;
    }
    case 2: {
      DocumentAnswer answer;
      std::ignore = decodeDocumentAnswer(*parsed, answer);
      break;
    }
    default: {
      CreateAnswer answer;
      std::ignore = decodeCreateAnswer(*parsed, answer);
      break;
    }
  }
  return 0;
}
