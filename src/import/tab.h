// Drum tab reader: turns ASCII drum tabs, as drummers post them, into a groove.
//
// Consecutive tab lines (tab_lines.h) form a system, played together (an accent
// line between two of them accents it and does not part it); systems follow
// each other; text between them (titles, lyrics, section names) is text. A
// count line over or under a system whose counts stand two (or three) columns
// apart makes its cells two (three) characters wide; spaces inside bars only group the cells when the
// system's lines agree on their cells without them. Cells per beat come from
// --steps-per-beat or else from each bar: in 4/4, 16 cells are sixteenths, 12
// triplets, 8 eighths, 24 and 32 finer (other time signatures in proportion; a
// beat is a quarter note, as in MIDI files); a note says what was assumed. A
// tempo or time-signature line sets the systems after it (--bpm wins over every
// tempo line). A flam is a grace note 30 ms before its hit at a third of its
// level. The len is the end of the bar of the last hit, or 2 s after it when that
// hit is a crash or an open hat still ringing.
//
// The text is read twice: once for the layout (systems, bars, repeats, tempo,
// length, every warning) and once to make the hits, bar after bar in time order,
// straight into the score: memory stays near the text's size whatever the number
// of hits. Warnings and notes go to the source as `NAME:LINE:COLUMN: ...`; a line
// that starts like a tab line but cannot be read gets a warning, never silence.
//
// Limits: repeat counts at most kMaxTabRepeat; the groove at most
// kMaxGrooveSamples (the rest is counted and left out). Failure: kTabNoHits with a
// message when the text holds no hit to play, kTabWriteFailed when the score
// cannot be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "import/groove.h"
#include "import/tab_lines.h"

namespace drumrender {

constexpr double kDefaultBpm = 120;
constexpr int kDefaultStepsPerBeat = 4;
constexpr double kMinBpm = 1;
constexpr double kMaxBpm = 1000;
constexpr int kMaxStepsPerBeat = 64;

constexpr int kTabNoHits = -1;
constexpr int kTabWriteFailed = -2;

struct TabOptions {
  double bpm = kDefaultBpm;
  bool bpm_given = false;        // the command line set the tempo: tempo lines are ignored
  int steps_per_beat = kDefaultStepsPerBeat;
  bool steps_given = false;      // the command line set the cells per beat: none is inferred
};

// Reads size bytes of tab text into groove (emptied first): every hit in time
// order, and the len. Hits past kMaxGrooveSamples are left out with a warning.
// 0, or kTabNoHits with an error message.
int parse_tab(const char* text, size_t size, const TabOptions& options, const Source& source, Groove* groove);

// Reads the tab and writes its score to out as the hits are made (see ScoreStream).
// 0, kTabNoHits with an error message, or kTabWriteFailed.
int write_tab_score(const char* text, size_t size, const TabOptions& options, bool synth, const Source& source,
                    std::FILE* out);

}  // namespace drumrender
