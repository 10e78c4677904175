// Drum tab reader: turns ASCII drum tabs into a groove.
//
// A tab line is an instrument code, optional spaces, `|` or `:`, then cells, one a
// step; `|` between cells are bar lines, a closing `|` or `||` ends the cells and a
// following `x4` or `(x4)` repeats the block. Consecutive tab lines form a block
// played in parallel; blocks follow each other; any other line (counting lines,
// titles, blank lines) is ignored and separates blocks. A `tempo N` or `bpm N` line
// sets the tempo of the blocks after it unless the command line gave one. Codes
// without a sound in the kit get one warning each and are left out.
//
// Limits: a block repeats at most kMaxTabRepeat times; the input is held in memory.
// Failure: -1 with a message when the text holds no hit to play.
#pragma once

#include <cstddef>
#include <cstdint>

#include "import/groove.h"

namespace drumrender {

constexpr double kDefaultBpm = 120;
constexpr int kDefaultStepsPerBeat = 4;
constexpr double kMinBpm = 1;
constexpr double kMaxBpm = 1000;
constexpr int kMaxStepsPerBeat = 64;
constexpr int64_t kMaxTabRepeat = 10000;

struct TabOptions {
  double bpm = kDefaultBpm;
  bool bpm_given = false;   // the command line set the tempo: tempo lines are ignored
  int steps_per_beat = kDefaultStepsPerBeat;
};

// Reads size bytes of tab text into groove (emptied first). Warnings go to source.
// 0, or -1 with an error message when there is no hit to play.
int parse_tab(const char* text, size_t size, const TabOptions& options, const Source& source,
              Groove* groove);

}  // namespace drumrender
