#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quillory {

namespace {

// A key line and a signature line decode to two algorithm bytes, the key id,
// then the public key or the signature of the content.
constexpr std::size_t kIDAt = 2;
constexpr std::size_t kKeyIDBytes = 8;
constexpr std::size_t kPayloadAt = kIDAt + kKeyIDBytes;
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using Bytes = std::vector<unsigned char>;

struct Signature {
  Bytes Line;
  std::string TrustedComment;
  Bytes Global;  // signs the line's signature followed by the trusted comment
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

// One field in strict standard base64 (with padding), as Minisign writes it,
// of exactly size bytes. lengthError leads the text of a wrong size.
Result<Bytes> decodeField(std::string_view text, std::size_t size, const char* notBase64Error,
                          std::string_view lengthError) {
  // Every field Minisign encodes is non-empty; an empty one would also hand
  // libsodium null buffers.
  if (text.empty()) return Error(notBase64Error);
  Bytes bytes(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error(notBase64Error);
  }
  if (length != size) {
    return Error(std::string(lengthError) + std::to_string(length) + " bytes, se esperaban " + std::to_string(size));
  }
  bytes.resize(length);
  return bytes;
}

// Key ids are shown the way Minisign prints them: the eight bytes read as a
// little-endian number, in upper-case hex.
std::string keyIDText(const Bytes& line) {
  std::string text;
  char digits[3];
  for (std::size_t i = kPayloadAt; i-- > kIDAt;) {
    std::snprintf(digits, sizeof digits, "%02X", line[i]);
    text += digits;
  }
  return text;
}

Result<Bytes> readPublicKey(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : splitLines(text)) {
    line = trimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return Error("clave pública de release no configurada");
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return Error("clave pública inválida: se esperaba una sola línea en base64");

  Result<Bytes> key = decodeField(lines[0], kPayloadAt + crypto_sign_PUBLICKEYBYTES,
                                  "clave pública inválida: no es base64 válido", "clave pública inválida: tiene ");
  if (key && ((*key)[0] != 'E' || (*key)[1] != 'd')) return Error("clave pública inválida: algoritmo no soportado");
  return key;
}

Result<Signature> readSignature(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  while (!lines.empty() && trimSpace(lines.back()).empty()) lines.pop_back();
  if (lines.size() < 4) return Error("firma inválida: se esperaban cuatro líneas");
  if (!lines[0].starts_with(kUntrustedPrefix)) return Error("firma inválida: falta la línea \"untrusted comment:\"");
  if (!lines[2].starts_with(kTrustedPrefix)) return Error("firma inválida: falta la línea \"trusted comment:\"");

  Result<Bytes> line =
      decodeField(trimSpace(lines[1]), kPayloadAt + crypto_sign_BYTES,
                  "firma inválida: la línea de firma no es base64 válido", "firma inválida: la línea de firma tiene ");
  if (!line) return line.error();
  if ((*line)[0] != 'E' || ((*line)[1] != 'D' && (*line)[1] != 'd')) {
    return Error("firma inválida: algoritmo no soportado");
  }
  Result<Bytes> global =
      decodeField(trimSpace(lines[3]), crypto_sign_BYTES, "firma inválida: la firma global no es base64 válido",
                  "firma inválida: la firma global tiene ");
  if (!global) return global.error();
  return Signature{std::move(*line), std::string(lines[2].substr(kTrustedPrefix.size())), std::move(*global)};
}

}  // namespace

Result<std::string> verifyMinisign(std::string_view publicKey, std::string_view signatureFile,
                                   std::string_view content) {
  if (sodium_init() < 0) return Error("no se pudo iniciar libsodium");

  Result<Bytes> key = readPublicKey(publicKey);
  if (!key) return key.error();
  Result<Signature> signature = readSignature(signatureFile);
  if (!signature) return signature.error();

  const Bytes& line = signature->Line;
  if (!std::equal(line.begin() + kIDAt, line.begin() + kPayloadAt, key->begin() + kIDAt)) {
    return Error("la firma fue hecha con otra clave (id " + keyIDText(line) + ", se esperaba " + keyIDText(*key) + ")");
  }

  unsigned char digest[crypto_generichash_BYTES_MAX];
  const auto* message = reinterpret_cast<const unsigned char*>(content.data());
  std::size_t messageLength = content.size();
  // "ED" signs the content's BLAKE2b-512 hash, the legacy "Ed" the content.
  if (line[1] == 'D') {
    crypto_generichash(digest, sizeof digest, message, messageLength, nullptr, 0);
    message = digest;
    messageLength = sizeof digest;
  }
  const unsigned char* publicKeyBytes = key->data() + kPayloadAt;
  if (crypto_sign_verify_detached(line.data() + kPayloadAt, message, messageLength, publicKeyBytes) != 0) {
    return Error("la firma no corresponde al archivo descargado");
  }

  // The trusted comment is signed together with the signature, so that it
  // cannot be swapped onto another file's signature.
  std::string global(line.begin() + kPayloadAt, line.end());
  global += signature->TrustedComment;
  if (crypto_sign_verify_detached(signature->Global.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), publicKeyBytes) != 0) {
    return Error("comentario de confianza no verificado");
  }
  return std::move(signature->TrustedComment);
}

}  // namespace quillory
