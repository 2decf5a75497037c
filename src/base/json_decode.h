// Decoding JSON into records, by one set of rules for every record the
// program reads, from a text (PullReader, in place) or from a parsed value
// (TreeReader): unknown members are ignored; a null or absent member leaves
// its field empty; a repeated member counts as its last value; a member of
// the wrong JSON type fails the whole decode, with the first mismatch in the
// order the record names its fields ("json: cannot unmarshal ..."). A record
// is a table of fields, each a key and the reader of its value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quillory {

using JSONKind = PullReader::Kind;

// PullReader's reading calls over a parsed value, as far as the decoder
// below makes them, so that a message's parts decode by tables too.
class TreeReader {
 public:
  explicit TreeReader(const json::value& value) : next_(&value) {}

  bool peek(JSONKind& kind) const;
  bool null() const { return true; }
  bool skip() const { return true; }
  bool string(std::string_view& out) const {
    out = next_->get_string();
    return true;
  }
  bool boolean(bool& out) const {
    out = next_->get_bool();
    return true;
  }
  bool beginObject() {
    levels_.push_back({next_, 0});
    return true;
  }
  bool beginArray() { return beginObject(); }
  bool nextMember(std::string_view& key) { return step(&key); }
  bool nextElement() { return step(nullptr); }
  bool failed() const { return false; }
  // The value that comes next, whole.
  const json::value& value() const { return *next_; }

 private:
  bool step(std::string_view* key);

  struct Level {
    const json::value* Container;
    std::size_t Index;
  };
  const json::value* next_;
  std::vector<Level> levels_;
};

// The text of every decode error for a value of the wrong type:
// "json: cannot unmarshal <got> into field <path> of type <want>", or "into
// record of type <want>" for the whole answer (an empty path).
inline std::string unmarshalError(std::string_view got, const std::string& path, std::string_view want) {
  return "json: cannot unmarshal " + std::string(got) + " into " + (path.empty() ? "record" : "field " + path) +
         " of type " + std::string(want);
}

namespace decoding {

// A field's type mismatch, or empty when there is none.
using Mismatch = std::string;

// Where a value is: member Key of the record at Parent, or for the whole
// record (no Parent) the path it is known by (empty for an answer). Its path
// ("key" below an answer, else "parent.key") is only written out for a
// mismatch.
struct Place {
  const Place* Parent = nullptr;
  std::string_view Key;
  std::string path() const {
    std::string parent = Parent == nullptr ? std::string() : Parent->path();
    return parent.empty() ? std::string(Key) : parent + "." + std::string(Key);
  }
};

inline std::string_view kindName(JSONKind kind) {
  constexpr std::string_view kNames[] = {"null", "bool", "number", "string", "array", "object"};  // in Kind's order
  return kNames[static_cast<std::size_t>(kind)];
}

// Whether a value of kind want comes next. A null is read, and a value of
// another kind skipped and described in mismatch; after a fault nothing is.
template <class In>
bool comes(In& in, JSONKind want, const Place& at, Mismatch& mismatch) {
  JSONKind kind;
  if (!in.peek(kind)) return false;
  if (kind == want) return true;
  if (kind == JSONKind::Null) {
    std::ignore = in.null();
  } else {
    std::ignore = in.skip();
    mismatch = unmarshalError(kindName(kind), at.path(), kindName(want));
  }
  return false;
}

// Each reader below reads the next value whole, whatever it is, and returns
// its mismatch; a fault of the reader is left for the caller to find in it.
// A null (or, after a fault, nothing) leaves the field empty.

// A string as a view into the text (String is std::string_view) or a copy.
template <class In, class String>
requires std::is_constructible_v<String, std::string_view> Mismatch read(In& in, const Place& at, String& out) {
  std::string_view text;
  Mismatch mismatch;
  if (comes(in, JSONKind::String, at, mismatch)) std::ignore = in.string(text);
  out = String(text);
  return mismatch;
}

template <class In>
Mismatch read(In& in, const Place& at, bool& out) {
  out = false;
  Mismatch mismatch;
  if (comes(in, JSONKind::Bool, at, mismatch)) std::ignore = in.boolean(out);
  return mismatch;
}

// A number as a double, or as an int64 only when it is a whole number that
// fits: any other number leaves an int64 empty.
template <class In, class Number>
Mismatch read(In& in, const Place& at, Number& out) {
  static_assert(std::is_same_v<Number, double> || std::is_same_v<Number, std::int64_t>);
  out = 0;
  Mismatch mismatch;
  JSONNumber n;
  if (!comes(in, JSONKind::Number, at, mismatch) || !in.number(n)) return mismatch;
  if (n.Type == JSONNumber::Int64) {
    out = static_cast<Number>(n.Int);
  } else if constexpr (std::is_same_v<Number, double>) {
    out = n.Type == JSONNumber::UInt64 ? static_cast<double>(n.Unsigned) : n.Real;
  }
  return mismatch;
}

// How one field of a record R is read from In: its key, and a reader that
// reads the member's value whole (whatever it is) into the record and
// returns its mismatch.
template <class In, class R>
struct Field {
  std::string_view Key;
  Mismatch (*Read)(In& in, const Place& at, R& record);
};

// Reads an object (a null reads as an empty one) into record, member by
// member; members the record does not name are skipped. A repeated member's
// last value counts, and of the fields in mismatch the one named first in
// fields decides.
template <class In, class R, std::size_t N>
Mismatch readRecord(In& in, const Place& at, R& record, const Field<In, R> (&fields)[N]) {
  Mismatch mismatch;
  if (!comes(in, JSONKind::Object, at, mismatch)) return mismatch;
  std::ignore = in.beginObject();
  std::array<Mismatch, N> mismatches;
  std::string_view key;
  while (in.nextMember(key)) {
    std::size_t i = 0;
    while (i < N && fields[i].Key != key) ++i;
    if (i == N) {
      std::ignore = in.skip();
    } else {
      mismatches[i] = fields[i].Read(in, {&at, key}, record);
    }
  }
  for (Mismatch& m : mismatches) {
    if (!m.empty()) return std::move(m);
  }
  return {};
}

// Reads each element of an array (a null is none) with readElement(), up to
// the first in mismatch; the elements after it are only skipped.
template <class In, class F>
Mismatch eachElement(In& in, const Place& at, F readElement) {
  Mismatch mismatch;
  if (!comes(in, JSONKind::Array, at, mismatch)) return mismatch;
  std::ignore = in.beginArray();
  while (in.nextElement()) {
    if (mismatch.empty()) {
      mismatch = readElement();
    } else {
      std::ignore = in.skip();
    }
  }
  return mismatch;
}

// The readers of a record's Member: a string, a bool or a number; an object
// read with Fields; an array of such objects. Those that keep nothing:
// checked reads a value as a T; within reads an object whose members Fields
// reads into the same record; elements reads each element of an array with
// Read; anObject reads any object.
template <auto Member, class In, class R>
Mismatch member(In& in, const Place& at, R& record) {
  return read(in, at, record.*Member);
}
template <auto Member, const auto& Fields, class In, class R>
Mismatch object(In& in, const Place& at, R& record) {
  record.*Member = {};
  return readRecord(in, at, record.*Member, Fields);
}
template <auto Member, const auto& Fields, class In, class R>
Mismatch array(In& in, const Place& at, R& record) {
  auto& out = record.*Member;
  out.clear();
  return eachElement(in, at, [&] {
    Mismatch mismatch = readRecord(in, at, out.emplace_back(), Fields);
    if (!mismatch.empty()) out.pop_back();
    return mismatch;
  });
}
template <class T, class In, class R>
Mismatch checked(In& in, const Place& at, R&) {
  T ignored;
  return read(in, at, ignored);
}
template <const auto& Fields, class In, class R>
Mismatch within(In& in, const Place& at, R& record) {
  return readRecord(in, at, record, Fields);
}
template <auto Read, class In, class R>
Mismatch elements(In& in, const Place& at, R& record) {
  return eachElement(in, at, [&] { return Read(in, at, record); });
}
template <class In, class R>
Mismatch anObject(In& in, const Place& at, R&) {
  Mismatch mismatch;
  if (comes(in, JSONKind::Object, at, mismatch)) std::ignore = in.skip();
  return mismatch;
}

}  // namespace decoding

template <class R>
using TextField = decoding::Field<PullReader, R>;
template <class R>
using TreeField = decoding::Field<TreeReader, R>;

// Fills record from the JSON text (unescaped in place, so it is left
// changed), or fails with the reader's description of a malformed text
// ("syntax error", ...), which counts before any mismatch. With
// TrailingText::Ignored anything may follow the record.
template <class R, std::size_t N>
[[nodiscard]] Result<void> decodeText(std::span<char> text, R& record, const TextField<R> (&fields)[N],
                                      TrailingText trailing = TrailingText::Rejected) {
  PullReader in(text);
  decoding::Mismatch m = decoding::readRecord(in, {}, record, fields);
  if (!in.failed() && trailing == TrailingText::Rejected) std::ignore = in.finish();
  if (in.failed()) return in.error();
  if (!m.empty()) return Error(std::move(m));
  return ok();
}

// Fills record from a parsed value known by path in mismatches ("params").
template <class R, std::size_t N>
[[nodiscard]] Result<void> decodeTree(const json::value& value, std::string_view path, R& record,
                                      const TreeField<R> (&fields)[N]) {
  TreeReader in(value);
  if (decoding::Mismatch m = decoding::readRecord(in, {nullptr, path}, record, fields); !m.empty()) return Error(m);
  return ok();
}

}  // namespace quillory
