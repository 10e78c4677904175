// Scaled mixing: adds a run of 16-bit values, each times a volume, into mix slots,
// the way a recorded sample is played.
//
// Each value times the volume (exact in double for a single-precision volume) is
// truncated toward zero to 32 bits and its low 16 bits are added with wrap-around,
// the rule of add_to_mix. Products that cannot fit 32 bits saturate, not a number
// gives 0. Slots outside the mix buffer are not written and cost nothing: only the
// values that land inside it are visited. Nothing here fails.
//
// A sample may be hit a million times, so the values are mixed in integers on the
// exact form of a single-precision volume (the double products' truncations, bit for
// bit) 16 or 8 at a time; the plain double loop stays as the reference they are
// held to.
#pragma once

#include <cstdint>

namespace drumrender {

// Adds values[0 .. count - 1] times volume into the mix from slot start on; returns 0.
// Takes a vectorised loop when no product can saturate and no one watches the mix
// (mix_watch unset), the reference loop otherwise; both give the same slots.
int mix_scaled(int32_t start, const int16_t* values, int32_t count, double volume);

// The loops that mix a hit's values into slots inside the buffer when no product can
// saturate. kDouble converts, multiplies and truncates in doubles: the reference. The
// others work in integers on the exact form of a single-precision volume (m x 2^-k,
// m below 2^24): kInteger one value at a time, kSse2 eight and kAvx2 sixteen in
// 16-bit lanes; for any other volume they take the double loop. mix_scaled takes
// the widest one this build and processor run.
enum class MixLoop : uint8_t { kDouble, kInteger, kSse2, kAvx2 };

// Whether this build and processor can run loop.
bool mix_loop_available(MixLoop loop);

// Adds values[0 .. count - 1] times volume (|volume| < 65536) into slots[0 .. count - 1],
// wrapping at 16 bits, through loop (the double loop when loop is not available).
void mix_values_with(MixLoop loop, int16_t* slots, const int16_t* values, int64_t count, double volume);

// The same as mix_scaled, value by value through add_to_mix: the reference the fast
// loop is held to.
int mix_scaled_reference(int32_t start, const int16_t* values, int32_t count, double volume);

// Adds the values of mix_scaled's hit that land at positions lo <= j < hi
// (0 <= lo <= hi <= mix_capacity) into slots[j - first], wrapping at 16 bits: the
// pieces of a hit rendered apart (into a stripe's scratch, or the mix buffer with
// first 0) give the slots of the whole hit.
void mix_scaled_slots(int16_t* slots, int64_t first, int32_t start, const int16_t* values, int32_t count,
                      double volume, int64_t lo, int64_t hi);

// The values of mix_scaled's hit that land at positions lo <= j < hi (0 <= lo <= hi
// <= mix_capacity), each as add_to_mix is handed it (its low 16 bits, sign and
// all), added whole into sums[j - first]: the exact sums a watched mix keeps.
void mix_scaled_wide_slots(int64_t* sums, int64_t first, int32_t start, const int16_t* values, int32_t count,
                           double volume, int64_t lo, int64_t hi);

// mix_scaled_reference for the positions lo <= j < hi only.
void mix_scaled_reference_slots(int32_t start, const int16_t* values, int32_t count, double volume, int64_t lo,
                                int64_t hi);

}  // namespace drumrender
