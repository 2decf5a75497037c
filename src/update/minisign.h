// Verification of Minisign detached signatures (Ed25519 through libsodium).
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillory {

// Checks that signatureFile (the text of a .minisig file) is a valid signature
// of content by publicKey: the base64 line Minisign writes for a public key,
// alone or under its "untrusted comment:" line. Both the prehashed ("ED",
// BLAKE2b-512) and the legacy ("Ed") algorithms are accepted, and the global
// signature over the trusted comment must verify too. Each failure has its
// own text: missing or unreadable key, unreadable signature, signature by
// another key, content not matching, trusted comment not verified.
[[nodiscard]] Result<void> verifyMinisign(std::string_view publicKey, std::string_view signatureFile,
                                          std::string_view content);

// The same check; on success, the signature's trusted comment (the text after
// "trusted comment: "), which the check has verified as signed by the key.
[[nodiscard]] Result<std::string> verifyMinisignComment(std::string_view publicKey, std::string_view signatureFile,
                                                        std::string_view content);

}  // namespace quillory
