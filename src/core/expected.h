// A value-or-error result for the engine's fallible operations.
//
// The toolchain we build with has no std::expected in C++20 mode, so this is the small subset we use:
// a result holds either a T or an E, is tested with `ok()`/`operator bool`, and hands out the value
// or the error by reference. Construct an error with `Unexpected{e}` (or the `unexpected` helper).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/invariant.h"

namespace selvarin {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Expected>>>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return *get<0>(); }
  const T& value() const& { return *get<0>(); }
  T&& value() && { return std::move(*get<0>()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return *get<1>(); }
  const E& error() const& { return *get<1>(); }
  E&& error() && { return std::move(*get<1>()); }

 private:
  // The alternative `I`; checked builds throw when the other one is held.
  template <std::size_t I>
  auto* get() {
    check<I>();
    return std::get_if<I>(&v_);
  }
  template <std::size_t I>
  const auto* get() const {
    check<I>();
    return std::get_if<I>(&v_);
  }
  template <std::size_t I>
  void check() const {
    if constexpr (SELVARIN_CHECKED) {
      if (v_.index() != I) throw InvariantError(I == 0 ? "Expected::value() on an error" : "Expected::error() on a value");
    }
  }

  std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail.
struct Unit {};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)) {}

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { return check(), *err_; }
  const E& error() const& { return check(), *err_; }
  E&& error() && { return check(), std::move(*err_); }

 private:
  void check() const {
    if constexpr (SELVARIN_CHECKED) {
      if (!err_) throw InvariantError("Expected::error() on a value");
    }
  }

  std::optional<E> err_;
};

}  // namespace selvarin

// Propagates the error of an Expected-returning expression; otherwise yields nothing.
#define SELVARIN_TRY_VOID(expr)                                    \
  do {                                                             \
    auto selvarin_try_result_ = (expr);                            \
    if (!selvarin_try_result_) {                                   \
      return ::selvarin::Unexpected{std::move(selvarin_try_result_).error()}; \
    }                                                              \
  } while (0)

#define SELVARIN_CONCAT_INNER_(a, b) a##b
#define SELVARIN_CONCAT_(a, b) SELVARIN_CONCAT_INNER_(a, b)

// `SELVARIN_TRY(auto x, expr);` binds the value of `expr` to `x` or returns its error.
#define SELVARIN_TRY(decl, expr) SELVARIN_TRY_IMPL_(decl, expr, SELVARIN_CONCAT_(selvarin_try_, __LINE__))
#define SELVARIN_TRY_IMPL_(decl, expr, tmp)                        \
  auto tmp = (expr);                                               \
  if (!tmp) return ::selvarin::Unexpected{std::move(tmp).error()}; \
  decl = std::move(tmp).value()
