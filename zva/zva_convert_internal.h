// Conversions from floating point that stay defined for every input.
#ifndef ZVA_ZVA_CONVERT_INTERNAL_H
#define ZVA_ZVA_CONVERT_INTERNAL_H

#include <limits>
#include <type_traits>

// Truncation toward zero to an unsigned integer type: negative values and NaN
// give 0, values beyond the type its largest value. A float argument is
// widened exactly, so floats and doubles convert alike.
template <typename T>
constexpr T saturating_truncate(double v) {
  static_assert(std::is_unsigned_v<T>);
  constexpr T kMax = std::numeric_limits<T>::max();
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(kMax)) return kMax;
  return static_cast<T>(v);
}

#endif  // ZVA_ZVA_CONVERT_INTERNAL_H
