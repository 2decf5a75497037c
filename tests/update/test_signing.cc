/*
 * Turns a key pair and some content into the text forms Minisign reads, with libsodium doing the
 * cryptography. A TestKey comes first, random or seeded; signMinisign then signs with its Secret
 * and embeds its ID, while publicKeyLine carries the same ID beside the Public half that verifies
 * the result. Binary fields are joined as std::string, which keeps NUL bytes, before base64
 * encodes them.
 */
#include "update/test_signing.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace quillory::testing {

namespace {

// Repeated calls are fine: sodium_init returns 1 once the library is already set up, and only a
// negative result is a failure.
void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::string bytesOf(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The macro counts the terminating NUL, so 3 bytes need 5 characters and empty input still needs
  // 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // With no ignore set and no end pointer, a newline or any trailing text fails the decoding, so
  // pass a line without its "\n".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64: " + std::string(text));
  }
  out.resize(length);
  return out;
}

TestKey TestKey::generate() {
  initSodium();
  TestKey key;
  crypto_sign_keypair(key.Public.data(), key.Secret.data());
  randombytes_buf(key.ID.data(), key.ID.size());
  return key;
}

TestKey TestKey::fromSeed(unsigned char seedByte, std::array<unsigned char, 8> id) {
  initSodium();
  TestKey key;
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
  seed.fill(seedByte);
  crypto_sign_seed_keypair(key.Public.data(), key.Secret.data(), seed.data());
  key.ID = id;
  return key;
}

std::string TestKey::publicKeyLine() const {
  return base64("Ed" + bytesOf(ID.data(), ID.size()) + bytesOf(Public.data(), Public.size()));
}

std::string TestKey::idText() const {
  std::string id;
  char digits[3];
  // Counts down from the last byte, testing before the decrement because the index is unsigned: ID
  // {1, 2, ..., 8} gives 0807060504030201.
  for (std::size_t i = ID.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", ID[i]);
    id += digits;
  }
  return id;
}

std::string TestKey::publicKeyFile() const {
  return "untrusted comment: minisign public key " + idText() + "\n" + publicKeyLine() + "\n";
}

std::string signMinisign(const TestKey& key, std::string_view content, SignatureAlgorithm algorithm,
                         std::string_view trustedComment) {
  initSodium();
  std::string message(content);
  // Prehashed signs the 64-byte BLAKE2b digest in place of the content; Legacy signs the content
  // itself.
  if (algorithm == SignatureAlgorithm::Prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    message = bytesOf(digest, sizeof digest);
  }
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.Secret.data());

  // The second signature covers the first one's 64 raw bytes plus the trusted comment, so changing
  // either invalidates it.
  const std::string global = bytesOf(signature, sizeof signature) + std::string(trustedComment);
  unsigned char globalSignature[crypto_sign_BYTES];
  crypto_sign_detached(globalSignature, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       key.Secret.data());

  // Only the signature's tag varies with the algorithm; the public key line keeps "Ed" for both.
  const std::string algorithmBytes = algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed";
  return "untrusted comment: signature from minisign secret key\n" +
         base64(algorithmBytes + bytesOf(key.ID.data(), key.ID.size()) + bytesOf(signature, sizeof signature)) +
         "\ntrusted comment: " + std::string(trustedComment) + "\n" +
         base64(bytesOf(globalSignature, sizeof globalSignature)) + "\n";
}

}  // namespace quillory::testing
