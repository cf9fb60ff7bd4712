// Small helpers around std::expected. Each subsystem declares its own error record; these only
// save the boilerplate of passing an error up and of reshaping one result into another.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace velmiros::base {

namespace detail {
// What fn returns when called with the value of an expected R (or with nothing for void).
template <class R, class F, class Value = typename std::remove_cvref_t<R>::value_type>
struct ValueCallResult {
  using type = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::declval<R>())>>;
};
template <class R, class F>
struct ValueCallResult<R, F, void> {
  using type = std::remove_cvref_t<std::invoke_result_t<F>>;
};
}  // namespace detail

// A result that carries nothing on success.
template <class E>
using Status = std::expected<void, E>;

// Calls fn(value) when `result` holds a value and returns what fn returns (itself an expected
// with the same error type); passes the error through otherwise.
template <class R, class F>
auto and_then(R&& result, F&& fn) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  using Out = typename detail::ValueCallResult<R, F>::type;
  if (!result) return Out(std::unexpect, std::forward<R>(result).error());
  if constexpr (std::is_void_v<Value>) {
    return std::forward<F>(fn)();
  } else {
    return std::forward<F>(fn)(*std::forward<R>(result));
  }
}

// Turns the error of `result` into another error type with fn(error); keeps the value.
template <class R, class F>
auto map_error(R&& result, F&& fn) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  using Error = std::invoke_result_t<F, decltype(std::forward<R>(result).error())>;
  using Out = std::expected<Value, std::remove_cvref_t<Error>>;
  if (!result) return Out(std::unexpect, std::forward<F>(fn)(std::forward<R>(result).error()));
  if constexpr (std::is_void_v<Value>) {
    return Out();
  } else {
    return Out(*std::forward<R>(result));
  }
}

// Turns the value of `result` with fn(value); keeps the error.
template <class R, class F>
auto map_value(R&& result, F&& fn) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  using ErrorT = typename std::remove_cvref_t<R>::error_type;
  using Mapped = typename detail::ValueCallResult<R, F>::type;
  using Out = std::expected<Mapped, ErrorT>;
  if (!result) return Out(std::unexpect, std::forward<R>(result).error());
  if constexpr (std::is_void_v<Value> && std::is_void_v<Mapped>) {
    std::forward<F>(fn)();
    return Out();
  } else if constexpr (std::is_void_v<Value>) {
    return Out(std::forward<F>(fn)());
  } else if constexpr (std::is_void_v<Mapped>) {
    std::forward<F>(fn)(*std::forward<R>(result));
    return Out();
  } else {
    return Out(std::forward<F>(fn)(*std::forward<R>(result)));
  }
}

}  // namespace velmiros::base

#define VELMIROS_CONCAT_INNER(a, b) a##b
#define VELMIROS_CONCAT(a, b) VELMIROS_CONCAT_INNER(a, b)

// VELMIROS_TRY(auto value, expression);
// Evaluates an expression that yields a std::expected; on error returns the error from the
// enclosing function (whose error type must be constructible from it), else declares `value`
// from the success value.
#define VELMIROS_TRY(declaration, expression)                                            \
  auto&& VELMIROS_CONCAT(velmiros_try_, __LINE__) = (expression);                        \
  if (!VELMIROS_CONCAT(velmiros_try_, __LINE__))                                         \
    return std::unexpected(std::move(VELMIROS_CONCAT(velmiros_try_, __LINE__)).error()); \
  declaration = *std::move(VELMIROS_CONCAT(velmiros_try_, __LINE__))

// VELMIROS_TRY_STATUS(expression);
// The same for an expression whose success carries no value.
#define VELMIROS_TRY_STATUS(expression)                                                       \
  do {                                                                                        \
    auto&& velmiros_try_status = (expression);                                                \
    if (!velmiros_try_status) return std::unexpected(std::move(velmiros_try_status).error()); \
  } while (false)
