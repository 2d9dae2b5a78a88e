// A small result type: a value, or an Error with its chain of causes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pelk {

/// One error: a plain sentence, plus the causes that led to it (outermost first).
struct Error {
  std::string text;
  std::vector<std::string> causes;
  // What kind of error it is, for a caller that acts on the kind: the
  // address of a tag its maker defines; none for a plain error.
  const void* kind = nullptr;

  Error() = default;
  Error(std::string t) : text(std::move(t)) {}
  Error(const char* t) : text(t) {}

  /// The text followed by each cause, joined with ": ".
  std::string full() const {
    std::string s = text;
    for (const auto& c : causes) s += ": " + c;
    return s;
  }
};

/// A value of T, or an Error. Check with ok() (or bool) before value().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Success, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace pelk
