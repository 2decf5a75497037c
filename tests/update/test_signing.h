// Minisign keys and signatures made by the tests themselves with libsodium,
// in the byte layout Minisign writes.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillory::testing {

enum class SignatureAlgorithm { Prehashed, Legacy };

struct TestKey {
  std::array<unsigned char, 8> ID{};
  std::array<unsigned char, 32> Public{};
  std::array<unsigned char, 64> Secret{};

  // A fresh random key pair with a random key id.
  static TestKey generate();
  // The same key pair every time, for builds that carry the public key.
  static TestKey fromSeed(unsigned char seedByte, std::array<unsigned char, 8> id);

  // The one-line base64 form: "Ed", key id, public key.
  std::string publicKeyLine() const;
  // The two-line file form minisign -G writes.
  std::string publicKeyFile() const;
  // The key id as minisign prints it (little-endian, upper-case hex).
  std::string idText() const;
};

// The trusted comment minisign -S writes for this platform's asset.
#if defined(__aarch64__)
inline constexpr std::string_view kDefaultTrustedComment = "timestamp:1700000000\tfile:quillory_linux_arm64";
#else
inline constexpr std::string_view kDefaultTrustedComment = "timestamp:1700000000\tfile:quillory_linux_amd64";
#endif

// A complete .minisig text (four lines, each ending in "\n").
std::string signMinisign(const TestKey& key, std::string_view content, SignatureAlgorithm algorithm,
                         std::string_view trustedComment = kDefaultTrustedComment);

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace quillory::testing
