// Release version comparison: reads tags such as v1.4.2 into three numbers
// and tells whether a release is newer than the running build. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace quillory {

struct ReleaseVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
};

// Drops one leading "v" and everything from the first "-" or "+", then reads
// major.minor.patch (the patch piece holds any further dots). Fails with
// "formato de versión inválido: <core>" for fewer than three pieces, or with
// the number reader's error for the first unreadable piece.
[[nodiscard]] Result<ReleaseVersion> parseVersion(std::string_view text);

// True when latest is a higher version than current. Parses latest first, so
// its error is the one reported when both are bad.
[[nodiscard]] Result<bool> versionNewer(std::string_view latest, std::string_view current);

}  // namespace quillory
