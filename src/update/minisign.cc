#include "update/minisign.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quillory {

namespace {

constexpr std::size_t kKeyIDBytes = 8;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIDBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureBytes = 2 + kKeyIDBytes + crypto_sign_BYTES;           // 74
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using KeyID = std::array<unsigned char, kKeyIDBytes>;

struct PublicKey {
  KeyID ID{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> Key{};
};

struct Signature {
  bool Prehashed = false;
  KeyID ID{};
  std::array<unsigned char, crypto_sign_BYTES> Bytes{};
  std::string TrustedComment;
  std::array<unsigned char, crypto_sign_BYTES> GlobalBytes{};
};

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Lines without their "\n" or "\r\n" ending.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict standard base64 (with padding), as Minisign writes it.
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
  // Every field Minisign encodes is non-empty; an empty one would also hand
  // libsodium null buffers.
  if (text.empty()) return false;
  out.assign(text.size(), 0);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(length);
  return true;
}

// Key ids are shown the way Minisign prints them: the eight bytes read as a
// little-endian number, in upper-case hex.
std::string keyIDText(const KeyID& id) {
  std::string text;
  char digits[3];
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    text += digits;
  }
  return text;
}

Result<PublicKey> readPublicKey(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : splitLines(text)) {
    line = trimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return Error("clave pública de release no configurada");
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return Error("clave pública inválida: se esperaba una sola línea en base64");

  std::vector<unsigned char> bytes;
  if (!decodeBase64(lines[0], bytes)) return Error("clave pública inválida: no es base64 válido");
  if (bytes.size() != kPublicKeyBytes) {
    return Error("clave pública inválida: tiene " + std::to_string(bytes.size()) + " bytes, se esperaban " +
                 std::to_string(kPublicKeyBytes));
  }
  if (bytes[0] != 'E' || bytes[1] != 'd') return Error("clave pública inválida: algoritmo no soportado");
  PublicKey key;
  std::copy(bytes.begin() + 2, bytes.begin() + 2 + kKeyIDBytes, key.ID.begin());
  std::copy(bytes.begin() + 2 + kKeyIDBytes, bytes.end(), key.Key.begin());
  return key;
}

Result<Signature> readSignature(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  while (!lines.empty() && trimSpace(lines.back()).empty()) lines.pop_back();
  if (lines.size() < 4) return Error("firma inválida: se esperaban cuatro líneas");
  if (!lines[0].starts_with(kUntrustedPrefix)) return Error("firma inválida: falta la línea \"untrusted comment:\"");
  if (!lines[2].starts_with(kTrustedPrefix)) return Error("firma inválida: falta la línea \"trusted comment:\"");

  Signature signature;
  std::vector<unsigned char> bytes;
  if (!decodeBase64(trimSpace(lines[1]), bytes)) return Error("firma inválida: la línea de firma no es base64 válido");
  if (bytes.size() != kSignatureBytes) {
    return Error("firma inválida: la línea de firma tiene " + std::to_string(bytes.size()) + " bytes, se esperaban " +
                 std::to_string(kSignatureBytes));
  }
  if (bytes[0] != 'E' || (bytes[1] != 'D' && bytes[1] != 'd')) {
    return Error("firma inválida: algoritmo no soportado");
  }
  signature.Prehashed = bytes[1] == 'D';
  std::copy(bytes.begin() + 2, bytes.begin() + 2 + kKeyIDBytes, signature.ID.begin());
  std::copy(bytes.begin() + 2 + kKeyIDBytes, bytes.end(), signature.Bytes.begin());

  signature.TrustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));

  if (!decodeBase64(trimSpace(lines[3]), bytes)) return Error("firma inválida: la firma global no es base64 válido");
  if (bytes.size() != crypto_sign_BYTES) {
    return Error("firma inválida: la firma global tiene " + std::to_string(bytes.size()) + " bytes, se esperaban " +
                 std::to_string(crypto_sign_BYTES));
  }
  std::copy(bytes.begin(), bytes.end(), signature.GlobalBytes.begin());
  return signature;
}

}  // namespace

Result<void> verifyMinisign(std::string_view publicKey, std::string_view signatureFile, std::string_view content) {
  Result<std::string> comment = verifyMinisignComment(publicKey, signatureFile, content);
  if (!comment) return comment.error();
  return ok();
}

Result<std::string> verifyMinisignComment(std::string_view publicKey, std::string_view signatureFile,
                                          std::string_view content) {
  if (sodium_init() < 0) return Error("no se pudo iniciar libsodium");

  Result<PublicKey> key = readPublicKey(publicKey);
  if (!key) return key.error();
  Result<Signature> signature = readSignature(signatureFile);
  if (!signature) return signature.error();

  if (signature->ID != key->ID) {
    return Error("la firma fue hecha con otra clave (id " + keyIDText(signature->ID) + ", se esperaba " +
                 keyIDText(key->ID) + ")");
  }

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(content.data());
  std::size_t messageLength = content.size();
  if (signature->Prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, messageLength, nullptr, 0);
    message = digest.data();
    messageLength = digest.size();
  }
  if (crypto_sign_verify_detached(signature->Bytes.data(), message, messageLength, key->Key.data()) != 0) {
    return Error("la firma no corresponde al archivo descargado");
  }

  // The trusted comment is signed together with the signature, so that it
  // cannot be swapped onto another file's signature.
  std::string global(signature->Bytes.begin(), signature->Bytes.end());
  global += signature->TrustedComment;
  if (crypto_sign_verify_detached(signature->GlobalBytes.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key->Key.data()) != 0) {
    return Error("comentario de confianza no verificado");
  }
  return std::move(signature->TrustedComment);
}

}  // namespace quillory
