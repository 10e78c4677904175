// Command table and dispatch: carries out one score command.
//
// Twelve commands: the eleven drums of the drum table (common/drums.h: four
// synthesized voices, seven recorded samples) and "len". Times in milliseconds
// become sample indices with ms_to_samples; a time whose index cannot fit 32 bits
// refuses the command with a message, and a "len" outside the mix buffer is cut to
// it with a message. A name that matches no row is ignored.
#pragma once

#include <bit>
#include <cstdint>

namespace drumrender {

// The same conversion as ms_to_samples below as a direct 64-bit-significand (long
// double) product: the reference ms_to_samples is tested against.
int ms_to_samples_reference(float ms, int32_t* index);

namespace time_index {

// 44.1 samples per millisecond: the double nearest 44.1, widened exactly.
constexpr double kSamplesPerMsDouble = 44.1;
constexpr long double kSamplesPerMs = static_cast<long double>(kSamplesPerMsDouble);

// The product's truncation fits int32 exactly when it lies strictly between these.
constexpr long double kIndexBelow = -2147483649.0L;
constexpr long double kIndexAbove = 2147483648.0L;

// 44.1 split into a high part of 26 significant bits and the exact rest (27 bits), so
// that a float (24 bits) times either part is exact in double: the two products sum
// to the exact product ms x 44.1.
constexpr uint64_t kLowBits = (uint64_t{1} << 27) - 1;
constexpr double kSamplesPerMsHigh = std::bit_cast<double>(std::bit_cast<uint64_t>(kSamplesPerMsDouble) & ~kLowBits);
constexpr double kSamplesPerMsLow = kSamplesPerMsDouble - kSamplesPerMsHigh;
static_assert(kSamplesPerMsHigh + kSamplesPerMsLow == kSamplesPerMsDouble);

// Beyond this magnitude the fast conversion leaves the work to the reference.
constexpr double kFastIndexLimit = 2147483000.0;

}  // namespace time_index

// Converts a time in ms to a sample index: ms x 44.1 (64-bit significand), truncated
// toward zero. Returns 0 and stores the index, or -1 when it is not a number or
// does not fit int32. Works in doubles (an exact two-part product); the reference
// decides only at the edges. Inline: the dispatcher and the checker run it twice
// for every hit.
[[gnu::always_inline]] inline int ms_to_samples(float ms, int32_t* index) {
  using namespace time_index;
  // The exact product is high + low (both exact); s + e is the same value with s the
  // double nearest it (Knuth's two-sum, exact in round-to-nearest).
  const double m = ms;
  const double high = m * kSamplesPerMsHigh;
  const double low = m * kSamplesPerMsLow;
  const double s = high + low;
  // NaN, infinities and the edges of the int32 range go the reference's way.
  if (!(s > -kFastIndexLimit && s < kFastIndexLimit)) return ms_to_samples_reference(ms, index);
  const double low_part = s - high;
  const double e = (high - (s - low_part)) + (low - low_part);
  const auto whole = static_cast<int32_t>(s);
  if (static_cast<double>(whole) != s || e == 0.0) {
    // s lies at least one unit of its last place from any integer, farther than the
    // exact product lies from s, so the exact product and its rounding to a 64-bit
    // significand both truncate to the same integer as s. (Or s is exact.)
    *index = whole;
    return 0;
  }
  // s is the integer N and the exact product lies a hair beside it. Away from zero
  // (as for every whole time that is a multiple of 10 ms: 44.1 is a little above
  // 441/10) it truncates to N. Toward zero the rounding to 64 bits decides; no float
  // time lands there (a float's product with 441/10 is either an integer or farther
  // from one than that), but should one, the reference decides.
  if ((e > 0.0) == (whole > 0)) {
    *index = whole;
    return 0;
  }
  return ms_to_samples_reference(ms, index);
}

// Carries out the command `name` with its three numbers (single-precision values
// passed as doubles): start or length in ms, length in ms, volume.
void dispatch_command(const char* name, double first, double second, double third);

// The two halves of dispatch_command, for a reader that finds the row on one
// thread and carries it out on another: the row of the command table whose name
// is exactly `name` (0 .. 11), or -1; then that row's action with the three numbers.
int command_row(const char* name);
void dispatch_row(int row, double first, double second, double third);

// The rows of the command table, in the order names are compared: the synthesized
// drums, "len", then the samples.
constexpr int kCommandRows = 12;

// The name of row `row` (0 .. kCommandRows - 1).
const char* command_name(int row);

}  // namespace drumrender
