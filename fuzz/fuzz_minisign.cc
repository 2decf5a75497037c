// Minisign key and signature parsing with verification. The input holds the
// public key, the .minisig text and the content, separated by lines "---".
#include <cstdint>
#include <string_view>
#include <tuple>

#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSeparator = "\n---\n";
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const std::size_t cut = input.find(kSeparator);
    if (cut == std::string_view::npos) {
      parts[i] = input;
      input = {};
      break;
    }
    parts[i] = input.substr(0, cut);
    input.remove_prefix(cut + kSeparator.size());
  }
  parts[2] = input;
  std::ignore = quillory::verifyMinisign(parts[0], parts[1], parts[2]);
  return 0;
}
