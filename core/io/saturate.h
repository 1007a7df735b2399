#pragma once
// Double-to-integer conversions for catalogue numbers. A point may hold NaN or
// an infinity (it is data, stored as written); turning it into an integer must
// still be defined: out-of-range values clamp, NaN becomes 0.

#include <cstdint>
#include <limits>

template <typename Int>
constexpr Int bx_saturate(double v) noexcept {
  if (v != v) return 0;  // NaN
  // The casts of the limits are exact powers of two (or one less than the
  // limit would round up to that power), so compare against them as doubles.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);  // truncates toward zero
}

constexpr int32_t bx_saturate_i32(double v) noexcept { return bx_saturate<int32_t>(v); }
constexpr int64_t bx_saturate_i64(double v) noexcept { return bx_saturate<int64_t>(v); }
constexpr uint32_t bx_saturate_u32(double v) noexcept { return bx_saturate<uint32_t>(v); }
