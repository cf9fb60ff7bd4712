// Conversions of numbers from outside that refuse a value the target type cannot hold, instead
// of wrapping an integer or turning a large double into an infinite float.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmiros::base {

template <class T>
concept CheckedInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;

// The same value in To, or nullopt when it does not fit (negative into unsigned, too large).
template <CheckedInteger To, CheckedInteger From>
constexpr std::optional<To> checked_integer(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// The double as a float, rounded to the nearest float; nullopt when a finite value lies beyond
// the float range (1e39), which a plain cast would turn into infinity. Infinities and NaN stay
// what they are.
constexpr std::optional<float> checked_float(double value) {
  if (std::isfinite(value) &&
      std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::nullopt;
  }
  return static_cast<float>(value);
}

}  // namespace velmiros::base
