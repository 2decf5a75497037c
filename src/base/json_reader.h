// The JSON reader behind parseJSON and parseFirstJSON: a single pass over the
// text that builds the same boost::json::value Boost.JSON's own parser builds
// (same number kinds, duplicate keys, acceptance and depth limit), but copies
// long strings in bulk instead of byte by byte, and reads every double as the
// one nearest to its text, where Boost.JSON 1.81 is sometimes a bit off.
#pragma once

#include <string_view>

#include "base/json.h"

namespace quillory {

enum class TrailingText { Rejected, Ignored };

// Reads one JSON value from text. With TrailingText::Rejected only white space
// may follow it; with TrailingText::Ignored whatever follows is left unread.
// The value's memory comes from storage (the default heap when empty).
[[nodiscard]] Result<json::value> readJSON(std::string_view text, TrailingText trailing,
                                           json::storage_ptr storage = {});

}  // namespace quillory
