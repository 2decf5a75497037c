// Verification of Minisign detached signatures (Ed25519 through libsodium).
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillory {

// Checks that signatureFile (a .minisig text, "ED" or legacy "Ed") signs
// content and its own trusted comment with publicKey (the base64 line, alone
// or under its "untrusted comment:" line); returns that trusted comment. Each
// fault has its own text.
[[nodiscard]] Result<std::string> verifyMinisign(std::string_view publicKey, std::string_view signatureFile,
                                                 std::string_view content);

}  // namespace quillory
