// Conversions from reals to the integers that voices add into the mix.
//
// Every voice truncates a real toward zero to a signed 32-bit integer and then keeps
// the low 16 bits. A real whose truncation does not fit 32 bits (a huge or infinite
// volume) saturates at the 32-bit limits instead of being undefined; not-a-number
// gives 0. These never fail.
#pragma once

#include <cstdint>

namespace drumrender {

constexpr double kInt32Low = -2147483648.0;   // -2^31, the lowest int32
constexpr double kInt32High = 2147483648.0;   // 2^31, one above the highest int32

// Truncates x toward zero to int32; values beyond the range saturate, NaN gives 0.
inline int32_t to_int32_saturating(double x) {
  if (x != x) return 0;
  if (x >= kInt32High) return INT32_MAX;
  if (x <= kInt32Low - 1.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// The low 16 bits of v read as a signed 16-bit value (two's-complement wrap).
inline int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

}  // namespace drumrender
