// The decoding of Outline's answers: the first byte picks the record, the
// rest is an answer body decoded into it. Whatever the shape, the decode
// agrees with the plain reading of a parsed tree (tests/tools/
// answers_reference.h): the same success, record and error text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/answers.h"
#include "tools/answers_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillory;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string difference;
  switch (data[0] % 4) {
    case 0:
      difference = reference::difference(body, &decodeCollectionsAnswer);
      break;
    case 1:
      difference = reference::difference(body, &decodeSearchAnswer);
      break;
    case 2:
      difference = reference::difference(body, &decodeDocumentAnswer);
      break;
    default:
      difference = reference::difference(body, &decodeCreateAnswer);
      break;
  }
  if (!difference.empty()) {
    std::fprintf(stderr, "answers fuzz: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
