// Errors as values: every operation that can fail returns Result<T>, holding
// either its value or an Error with the whole text a user will read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillory {

class Error {
 public:
  enum class Kind { Failure, Canceled };

  explicit Error(std::string text, Kind kind = Kind::Failure) : text_(std::move(text)), kind_(kind) {}

  // The error of work abandoned because its stop token fired.
  static Error canceled() { return Error("context canceled", Kind::Canceled); }

  const std::string& text() const { return text_; }
  bool isCanceled() const { return kind_ == Kind::Canceled; }

  // Puts a fixed prefix before the text; the kind (the cause) stays.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, kind_); }

 private:
  std::string text_;
  Kind kind_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

// Spelled-out success for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace quillory
