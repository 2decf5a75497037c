// The serving log on standard error: one line per message, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Any thread may log; lines
// never interleave. Nothing else in the program writes to standard error while
// serving.
#pragma once

#include <string>
#include <string_view>

namespace quillory {

// Writes one log line; a message with a trailing newline gets no second one.
void logLine(std::string_view message);

// The line logLine would write, prefix and newline included (for tests).
std::string formatLogLine(std::string_view message);

}  // namespace quillory
