// Per-count tables of the synthesized voices: the factors of a hit that depend only
// on its sample index and its count, filled from the reference formulas of
// voice_levels so that a hit read from a table gives the same bits as one computed
// directly.
//
// A table holds, for one voice and one count: the kick's y (its value before the
// volume factor; y * A stays per hit, since a cached product would round
// differently), the snare's envelope 0.5^((18 i) / count), the closed hi-hat's
// 0.5^((24 i) / count), or the open hi-hat's decay gains 0.5^((2.4 i) / count) for
// i <= D followed by its release gains g2 for i < R, with its release start gain g1.
// A count gets its table on its second hit: a count used once is cheaper computed
// directly. Counts above kTableMaxCount never get one.
//
// Memory is bounded: the tables and their bookkeeping (kTableEntryBytes per count
// remembered, at most kMaxTableCounts counts) hold at most about kTableMemoryLimit
// bytes (64 MiB) plus one table; voice_tables_trim drops the oldest first. The
// bookkeeping for all counts is mapped on first use, but only the pages the counts
// in use touch take memory. A table handed out stays valid and unchanged until a
// trim or a reset, so threads may read it while the reading thread does neither.
// Allocation failure means no table (the voice computes directly); nothing here
// fails otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/drums.h"
#include "mix/mix.h"

namespace drumrender {

constexpr size_t kTableMemoryLimit = size_t{64} << 20;  // 64 MiB of tables at most
constexpr int32_t kTableMaxCount = kMixSlots;           // one buffer's length
constexpr uint32_t kMaxTableCounts = 65536;             // voices and counts remembered at once
constexpr size_t kTableEntryBytes = 64;                 // bookkeeping counted per count remembered

struct VoiceTable {
  const double* values;  // the per-index factors described above
  double release_start;  // the open hi-hat's g1; 0 for the other voices
};

// The byte limit in force (kTableMemoryLimit unless a test lowered it).
extern size_t voice_table_limit;

// The table of kind and count: nullptr on the count's first use, for a count outside
// 1 .. kTableMaxCount or when memory cannot be had; built on the second use.
const VoiceTable* voice_table(VoiceKind kind, int32_t count);

// voice_table, except that a table built by this call comes back with its values
// not yet filled: *fill then points at them (else nullptr), and the caller fills
// them with fill_voice_table_part (in any number of parts, on any threads) before
// anyone reads the table. Lets a long table be filled by several threads.
const VoiceTable* voice_table_unfilled(VoiceKind kind, int32_t count, double** fill);

// True when the tables hold more than voice_table_limit bytes or no more counts fit.
bool voice_tables_over_limit();

// Drops the oldest tables until they hold at most 7/8 of the limit (and of the
// counts). Frees tables
// handed out earlier: call only when no one holds one.
void voice_tables_trim();

// Bytes the tables and their bookkeeping hold.
size_t voice_tables_bytes();

// Drops every table and forgets every count.
void voice_tables_reset();

// Fills out[0 .. voice_table_length(kind, count) - 1] for kind and count (count >= 1)
// from the reference formulas; returns g1 for the open hi-hat, else 0.
double fill_voice_table(VoiceKind kind, int32_t count, double* out);

// Fills out[first .. last - 1] (0 <= first <= last <= voice_table_length) with the
// entries fill_voice_table gives them.
void fill_voice_table_part(VoiceKind kind, int32_t count, double* out, int64_t first, int64_t last);

// Entries of the table of kind and count (count >= 1): count, or count + 1 for the
// open hi-hat (D + 1 decay gains, then R release gains).
int64_t voice_table_length(VoiceKind kind, int32_t count);

}  // namespace drumrender
