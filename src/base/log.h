// The serving log on standard error: one line per message, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Any thread may log; lines
// never interleave. Nothing else in the program writes to standard error. A
// host that stops reading it cannot stop the program: a line waits at most a
// second for room, then it (or its rest) is dropped, and later lines are
// dropped without waiting until one gets through again.
#pragma once

#include <string_view>

#include "base/result.h"

namespace quillory {

// Writes one log line; a message with a trailing newline gets no second one.
void logLine(std::string_view message);

// Writes text (whole lines) to standard error as logLine does, without the
// prefix: the last line of a command.
void writeStandardError(std::string_view text);

// The exception being handled as an Error whose text is what() of a
// std::exception, "unknown exception" for anything else; logged first as
// logPrefix and that text when a prefix is given. Call only inside a catch
// block; throws std::bad_alloc when not even the text fits in memory.
[[nodiscard]] Error caughtError(std::string_view logPrefix = {});

}  // namespace quillory
