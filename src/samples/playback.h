// Sample playback: the action of the seven sample commands. Loads the sample on
// first use, prints its two information lines on every hit and says what the hit
// adds into the mix: the whole sample, scaled by the volume, from the start index on.
//
// The load and the lines happen at once, in score order. prepare_sample_hit only
// returns the values to mix; the dispatcher hands them to the renderer, which may
// keep them pending with the synthesized hits until the batch is rendered.
// play_sample mixes them at once (mix/scaled_mix.h), for callers with no hits
// pending. Slots outside the mix buffer are not written and cost nothing; products
// that cannot fit 32 bits saturate. A sample that cannot be loaded gives -1 and a
// message, and a later hit tries again.
//
// A score may play a million hits, so the per-hit path is short: the dispatcher
// keeps each row's record in a SampleMemo and the lines of a table record are
// formatted once.
#pragma once

#include <cstdint>

#include "samples/sample_table.h"

namespace drumrender {

// What one sample hit adds into the mix: values[0 .. count - 1] times volume from
// slot start on. count 0: nothing (the hit reaches no slot of the buffer, or the
// file held no values). The values are the record's, never freed or changed until
// the sample table is reset, so a pending hit may read them later.
struct SampleHit {
  int32_t start;
  int32_t count;
  const int16_t* values;
  double volume;
};

// Plays sample file `name` at start with volume (count is accepted and ignored) and
// mixes it at once; 0 when it was mixed, -1 when it could be neither found nor
// loaded. For a caller with no hits pending in the renderer.
int play_sample(const char* name, int32_t start, int32_t count, double volume);

// What a caller that plays one file name hit after hit keeps between its hits: the
// record found for the name and the table epoch it was found in. Zero: nothing known.
struct SampleMemo {
  SampleRecord* record;
  uint64_t epoch;
};

// The sample command up to the mixing, for a caller that passes the same name with
// the same memo every time (while the memo's epoch lasts, its record serves without
// a lookup): finds or loads the record, prints its lines and stores in *hit what is
// to be mixed, mixing nothing. 0, or -1 when the file could be neither found nor
// loaded (*hit is then empty).
int prepare_sample_hit(const char* name, SampleMemo& memo, int32_t start, double volume, SampleHit* hit);

// Prints the two information lines of record (nothing for nullptr); returns 0. The
// lines of a record in the table are formatted once per epoch (it cannot change).
int print_sample_info(const SampleRecord* record);

}  // namespace drumrender
