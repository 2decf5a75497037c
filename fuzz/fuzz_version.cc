// parseVersion and versionNewer on arbitrary text.
#include <cstdint>
#include <string_view>
#include <tuple>

#include "update/version.h"

// Parses the whole input as one text, newlines included, then compares the two texts around its
// first newline.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ignore = quillory::parseVersion(text);
  const std::size_t cut = text.find('\n');
  // Later newlines stay in the second text: "1\n2\n3" gives "1" and "2\n3".
  if (cut != std::string_view::npos) std::ignore = quillory::versionNewer(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}
