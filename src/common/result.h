// Result<T>: a value or an Error, never both. Result<void> is spelled Error.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "common/error.h"

namespace velmora {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(v_).failed() && "a Result holds a value or a failure");
  }
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  bool failed() const { return v_.index() == 1; }

  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<1>(v_);
  }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

namespace internal {
inline Error ToError(const Error& e) { return e; }
template <typename T>
Error ToError(const Result<T>& r) {
  return r.error();
}
}  // namespace internal

}  // namespace velmora

#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

// Returns the error of `expr` (an Error or a Result) when it failed.
#define RETURN_IF_ERROR(expr)                                             \
  do {                                                                    \
    ::velmora::Error velmora_err_ = ::velmora::internal::ToError((expr)); \
    if (velmora_err_.failed()) return velmora_err_;                       \
  } while (0)

// As RETURN_IF_ERROR, wrapping the error with "phrase: ".
#define RETURN_IF_ERROR_WRAP(expr, phrase)                                \
  do {                                                                    \
    ::velmora::Error velmora_err_ = ::velmora::internal::ToError((expr)); \
    if (velmora_err_.failed()) return velmora_err_.Wrap(phrase);          \
  } while (0)

// Evaluates `expr` (a Result); on failure returns its error, else moves the
// value into `lhs` (which may be a declaration: ASSIGN_OR_RETURN(auto x, f())).
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(VELMORA_CONCAT(velmora_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (tmp.failed()) return tmp.error();       \
  lhs = std::move(tmp).value()

// As ASSIGN_OR_RETURN, wrapping the error with "phrase: ".
#define ASSIGN_OR_RETURN_WRAP(lhs, expr, phrase) \
  ASSIGN_OR_RETURN_WRAP_IMPL(VELMORA_CONCAT(velmora_result_, __LINE__), lhs, expr, phrase)
#define ASSIGN_OR_RETURN_WRAP_IMPL(tmp, lhs, expr, phrase) \
  auto tmp = (expr);                                       \
  if (tmp.failed()) return tmp.error().Wrap(phrase);       \
  lhs = std::move(tmp).value()
