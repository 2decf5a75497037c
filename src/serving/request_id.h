// Request ids as the protocol layer handles them: read into a JSON value,
// echoed in replies, and printed as the text that keys the in-flight table.
#pragma once

#include <string>

#include "base/json.h"

namespace quillory {

// The id as written back in a reply: numbers become the double they read as
// (so 1.0 is written 1); everything else returns as it came.
json::value replyID(const json::value& id);

// The id as text: a string unchanged; a number with the fewest digits that
// read back to the same double, in plain decimals for decimal exponents -4
// to 5 and otherwise in exponent form with a sign and two or more exponent
// digits (1e+06, 1.5e-05); true and false as words; arrays as "[a b]" and
// objects as "map[k:v ...]" with keys in byte order; null as "<nil>".
std::string printID(const json::value& id);

// False when value holds a number that is not finite anywhere inside it:
// Boost.JSON reads numbers beyond the double range as infinities, which no
// reply can carry.
bool finiteNumbers(const json::value& value);

}  // namespace quillory
