// Sample playback: the action of the seven sample commands. Loads the sample on
// first use, prints its two information lines on every hit and adds the whole
// sample, scaled by the volume, into the mix from the start index on.
//
// The load and the lines happen at once, in score order; the mixing goes through
// render_sample_hit, which may keep it pending with the synthesized hits until the
// batch is rendered (render.h). Slots outside the mix buffer are not written and
// cost nothing; products that cannot fit 32 bits saturate. A sample that cannot be
// loaded gives -1 and a message, and a later hit tries again.
//
// A score may play a million hits, so the per-hit path is short: the dispatcher
// keeps each row's record in a SampleMemo, the lines of a table record are
// formatted once, and the values are mixed in integers (exactly the double
// products' truncations) 16 or 8 at a time.
#pragma once

#include <cstdint>

#include "samples/sample_table.h"

namespace drumrender {

// Plays sample file `name` at start with volume (count is accepted and ignored);
// 0 when it was mixed or is pending, -1 when it could be neither found nor loaded.
int play_sample(const char* name, int32_t start, int32_t count, double volume);

// What a caller that plays one file name hit after hit keeps between its hits: the
// record found for the name and the table epoch it was found in. Zero: nothing known.
struct SampleMemo {
  SampleRecord* record;
  uint64_t epoch;
};

// play_sample for a caller that passes the same name with the same memo every time:
// while the memo's epoch lasts, its record serves without a lookup.
int play_sample_memo(const char* name, SampleMemo& memo, int32_t start, int32_t count, double volume);

// Prints the two information lines of record (nothing for nullptr); returns 0. The
// lines of a record in the table are formatted once per epoch (it cannot change).
int print_sample_info(const SampleRecord* record);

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

// The same, value by value through add_to_mix: the reference the fast loop is held to.
int mix_scaled_reference(int32_t start, const int16_t* values, int32_t count, double volume);

// Adds the values of mix_scaled's hit that land at positions lo <= j < hi
// (0 <= lo <= hi <= kMixSlots) into slots[j - first], wrapping at 16 bits: the
// pieces of a hit rendered apart (into a stripe's scratch, or the mix buffer with
// first 0) give the slots of the whole hit.
void mix_scaled_slots(int16_t* slots, int64_t first, int32_t start, const int16_t* values, int32_t count,
                      double volume, int64_t lo, int64_t hi);

// mix_scaled_reference for the positions lo <= j < hi only.
void mix_scaled_reference_slots(int32_t start, const int16_t* values, int32_t count, double volume, int64_t lo,
                                int64_t hi);

}  // namespace drumrender
