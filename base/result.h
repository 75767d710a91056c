// Result<T>: a value or an error.
//
//   Result<int> Parse(std::string_view s);
//   auto r = Parse("42");
//   if (!r) return r.error();
//   use(*r);
//
// Operations without a value return `Error` directly (nil on success).
// `BASE_TRY(var, expr)` unwraps a Result or returns its error from the
// enclosing function (which must return Error or a Result).
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  // The value is built in place: a Result of an optional made from
  // std::nullopt holds an empty optional, not no value at all.
  Result(T value) : value_(std::in_place, std::move(value)) {}
  // A nil error here is a caller bug; it is kept as an error rather than
  // leaving a Result with neither value nor error.
  Result(Error err) : err_(err ? std::move(err) : NewError("base: result built from a nil error")) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : value_(std::in_place, std::forward<U>(v)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base

#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)
#define BASE_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                   \
  if (!tmp.ok()) return tmp.error();   \
  decl = std::move(tmp).value()
// BASE_TRY(auto x, Compute()); declares x from the value or returns the error.
#define BASE_TRY(decl, expr) BASE_TRY_IMPL(BASE_CONCAT(base_try_, __LINE__), decl, expr)
// BASE_RETURN_IF_ERROR(DoThing()); returns the error when not nil.
#define BASE_RETURN_IF_ERROR(expr)                          \
  do {                                                      \
    if (::base::Error base_err_ = (expr)) return base_err_; \
  } while (0)
