// The process environment as the program reads it: afresh at every call.
#pragma once

#include <cstdlib>

namespace quillory {

// The variable's value, or the alternative's when it is unset or empty; ""
// when neither is set.
inline const char* envValue(const char* name, const char* alternative = nullptr) {
  const char* value = std::getenv(name);
  if ((value == nullptr || value[0] == '\0') && alternative != nullptr) return envValue(alternative);
  return value == nullptr ? "" : value;
}

}  // namespace quillory
