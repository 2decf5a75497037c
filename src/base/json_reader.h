// The JSON reader: PullReader hands out the values of a text one at a time,
// for decoding a large answer into a record without a tree, and parseJSON
// (json.h) builds from them the value Boost.JSON's own parser builds (same
// number kinds, duplicate keys, acceptance and depth limit), but copies long
// strings in bulk instead of byte by byte, and reads every double as the one
// nearest to its text, where Boost.JSON 1.81 is sometimes a bit off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillory {

// A number as parseJSON reads it: int64 when it is a whole number that fits,
// else uint64, else the nearest double.
struct JSONNumber {
  enum Kind { Int64, UInt64, Double } Type = Int64;
  std::int64_t Int = 0;
  std::uint64_t Unsigned = 0;
  double Real = 0;
};

// Reads one JSON text value by value; read or skipped up to finish(), it
// accepts and refuses what parseJSON (which reads with it) does, with the
// same messages. Strings are unescaped in place (an unescaped string is never
// longer than its escaped form): a string read is a view into the text, valid
// while the text is and never overwritten by what is read after it. After
// the first fault every call fails and error() tells the fault. Not for
// sharing between threads.
class PullReader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Reads text in place: its strings are unescaped where they are, so it is
  // left changed. text must stay where it is while the reader is used.
  explicit PullReader(std::span<char> text) : p_(text.data()), end_(p_ + text.size()), text_(text.data()) {}
  // Reads a text it must not write: the first string with an escape is
  // decoded into a buffer of the reader's own, with the rest of the text
  // after it, and reading goes on there; strings read from then on are
  // views into that buffer, valid while the reader is.
  explicit PullReader(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

  // The kind of the next value, not yet read.
  [[nodiscard]] bool peek(Kind& kind);
  // Each reads the next value, which must be of its kind.
  [[nodiscard]] bool string(std::string_view& out);
  [[nodiscard]] bool null();
  [[nodiscard]] bool boolean(bool& out);
  [[nodiscard]] bool number(JSONNumber& out);
  // Reads the next value whatever it is, containers whole.
  [[nodiscard]] bool skip();

  // The next value: a scalar read whole, or the kind of the object or array
  // entered (as beginObject and beginArray do).
  struct Value {
    Kind Type = Kind::Null;
    std::string_view Text;  // a string's
    bool Flag = false;      // a bool's
    JSONNumber Number;      // a number's
  };
  [[nodiscard]] bool next(Value& out);

  // Enter the object or array that comes next. Then nextMember (with the
  // member's key; its value comes next) and nextElement are true while the
  // container has another value, and false at its end (which they read) or
  // at a fault.
  [[nodiscard]] bool beginObject();
  [[nodiscard]] bool nextMember(std::string_view& key);
  [[nodiscard]] bool beginArray();
  [[nodiscard]] bool nextElement();

  // Only white space remains after the value read.
  [[nodiscard]] bool finish();

  // An open container: an object or an array, and the values read in it.
  struct Level {
    bool Object;
    std::size_t Count;
  };
  // The containers entered and not yet ended, and the innermost of them.
  [[nodiscard]] std::size_t depth() const { return levels_.size(); }
  [[nodiscard]] const Level& innermost() const { return levels_.back(); }

  [[nodiscard]] bool failed() const { return failed_; }
  // The fault's description ("syntax error", "incomplete JSON", ...).
  [[nodiscard]] Error error() const;

 private:
  bool fail(json::error error);
  void skipWhite();
  bool more();
  bool expect(char c);
  bool enter(bool object);
  bool nextValue(char close);
  bool readNumber(JSONNumber& out);
  bool readString(std::string_view& out, bool key);
  bool readLiteral(std::string_view word);

  // The byte at p, read from the text that may be written, to write it.
  char* writable(const char* p) const { return text_ + (p - text_); }

  const char* p_;
  const char* end_;
  // The text that is read, where it may be written: the caller's in place,
  // then our own copy; none for a text not ours to write until that copy.
  char* text_ = nullptr;
  // For a text not ours to write: its first escaped string and the rest of
  // the text after it.
  std::unique_ptr<char[]> copy_;
  std::vector<Level> levels_;
  bool failed_ = false;
  json::error error_ = json::error::syntax;
};

}  // namespace quillory
