// Grooves and the score writer shared by the tab and MIDI importers.
//
// A groove is a list of drum hits at exact sample positions with a level (0 .. 1
// before any voice scaling) and a length in samples. write_score turns it into a
// drumrender score: one "len" line for the whole length, cut to the 10-second mix
// buffer with a warning, then every hit inside the buffer in time order. Each time
// is printed as the shortest decimal that the renderer turns back into exactly the
// intended sample index. Each drum is played by its row of the drum table
// (common/drums.h): its sample, or with synth its synthesized voice where it has
// one, at the row's volume times the hit's level and with the row's hit length.
//
// Limits: a score holds at most the 10-second buffer; a time has at most nine
// decimals. Messages go to the stream of the Source, as `NAME:LINE: warning: ...`
// (or `NAME: ...` where no line applies). Nothing here ends the process; failures
// are return values: -1 from write_score when out cannot be written, and from
// format_time for an index outside the buffer or one no such decimal reaches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/drums.h"

namespace drumrender {

struct Hit {
  int64_t sample;   // start, in samples from the beginning of the groove
  Drum drum;        // the instrument (common/drums.h)
  double level;     // 0 .. 1: 0.7 a normal hit, 1 an accent, velocity / 127 for MIDI
  int64_t line;     // where it came from (tab line; 0 for MIDI), for messages
};

struct Groove {
  std::vector<Hit> hits;
  int64_t length = 0;   // samples; may exceed the mix buffer (write_score cuts it)
  int64_t dropped = 0;  // hits past the mix buffer that were counted but not listed
  int64_t cut_line = 0; // the line where the mix buffer ends, for the cut warning (0: none)
};

// Where messages about an input go: its name and the stream for warnings.
struct Source {
  const char* name;     // file name, or "<stdin>"
  std::FILE* err;
};

// Prints `NAME:LINE: KIND: message` (or `NAME: KIND: message` when line is 0), the
// name and the message escaped for a terminal (common/escape.h).
void report(const Source& source, int64_t line, const char* kind, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Levels of the tab's hits; MIDI uses velocity / 127 instead.
constexpr double kLevelNormal = 0.7;
constexpr double kLevelAccent = 1.0;
constexpr double kLevelGhost = 0.3;
constexpr double kLevelFoot = 0.4;

// The score volume of a hit of `level` on `drum`: the level times the volume of
// the drum table's row that plays it (1 for the samples).
double score_volume(Drum drum, double level, bool synth);

// The score command that plays drum: its sample command, or with synth its
// synthesized voice where it has one.
const char* score_command(Drum drum, bool synth);

// The length in ms written for a hit: the drum table's hit length of the row that
// plays it (0 for samples, whose whole length always plays).
int score_hit_ms(Drum drum, bool synth);

// Writes into text (at least kTimeTextSize bytes) the shortest decimal time in ms
// that ms_to_samples turns into exactly `index` (0 .. kMixSlots). 0, or -1 when no
// decimal of up to nine places does.
constexpr size_t kTimeTextSize = 48;
int format_time(int64_t index, char* text);

// Writes the score of groove to out: "len", then the hits in time order (hits at
// the same sample keep their order in the groove). A groove longer than the mix
// buffer is cut with a warning; hits from the cut on are left out. 0, or -1 when
// out cannot be written.
int write_score(const Groove& groove, bool synth, const Source& source, std::FILE* out);

}  // namespace drumrender
