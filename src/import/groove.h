// Grooves and the score writer shared by the tab and MIDI importers.
//
// A groove is a list of drum hits at exact sample positions with a level (0 .. 1
// before any voice scaling) and a length in samples. write_score turns it into a
// drumrender score: one "len" line for the whole length, then every hit in time
// order; a reader that makes its hits in time order writes them one by one through
// a ScoreStream instead, so that no groove is ever held whole. Each time is printed
// as the shortest decimal that the renderer turns back into exactly the intended
// sample index. Each drum is played by its row of the drum table
// (common/drums.h): its sample, or with synth its synthesized voice where it has
// one, at the row's volume times the hit's level and with the row's hit length.
//
// Limits: the renderer reads times as single-precision milliseconds, which fall
// more than a sample apart past 262,144 ms: there a hit lands on the nearest sample
// a time reaches (a note says so once), and a groove longer than kMaxGrooveSamples
// (about 70 minutes) is cut there with a warning, the hits past it left out. A groove longer than the
// 10-second mix buffer is written whole, with a note that drumrender plays its
// first 10 s. Messages go to the stream of the Source, as `NAME:LINE:COLUMN: KIND:
// ...` (or `NAME: ...` where no line applies). Nothing here ends the process;
// failures are return values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/drums.h"
#include "mix/mix.h"

namespace drumrender {

struct Hit {
  int64_t sample;   // start, in samples from the beginning of the groove
  Drum drum;        // the instrument (common/drums.h)
  double level;     // 0 .. 1: 0.7 a normal hit, 1 an accent, velocity / 127 for MIDI
  int64_t line;     // where it came from (tab line; 0 for MIDI), for messages
};

struct Groove {
  std::vector<Hit> hits;
  int64_t length = 0;   // samples: the len written (see groove_length), cut to kMaxGrooveSamples
};

// Where messages about an input go: its name and the stream for warnings.
// Messages a reader has printed, by kind (a verb that checks counts them in its
// summary and status).
struct ReportCounts {
  int64_t errors = 0;
  int64_t warnings = 0;
  int64_t notes = 0;
};

struct Source {
  const char* name;     // file name, or "<stdin>"
  std::FILE* err;
  bool whole = false;   // the score is rendered whole (drumscore render): no note about drumrender's 10 s
  ReportCounts* counts = nullptr;  // counts every message printed, when set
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

// The longest groove whose every sample a score reaches exactly: every index from 0
// to here has a single-precision time in ms that ms_to_samples turns into exactly
// that index (the first index without one is 11,560,552, past 262,144 ms, where
// floats are 1/32 ms apart, more than a sample).
constexpr int64_t kExactGrooveSamples = 11560551;

// The longest groove a score holds: 2^22 ms, about 70 minutes, where the times a
// score can hold are 1/4 ms apart (so a hit lands at most 1/8 ms, about 6 samples,
// from where it was meant). Longer grooves are cut here with a warning.
constexpr int64_t kMaxGrooveSamples = 184968806;

// Writes into text (at least kTimeTextSize bytes) the shortest decimal time in ms
// that ms_to_samples turns into `index` (0 .. kMaxGrooveSamples), the smallest of
// the shortest: exactly the index up to kExactGrooveSamples, and past it, where
// some indices have no time, the index nearest to it that has one. 0, or -1 when
// no decimal of up to nine places does.
constexpr size_t kTimeTextSize = 48;
int format_time(int64_t index, char* text);

// Prints `NAME:LINE:COLUMN: KIND: message` (the column left out when it is 0, the
// line and column when line is 0).
void report_at(const Source& source, int64_t line, int64_t column, const char* kind, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// How long a crash or an open hat at the end of a groove is let ring, at least.
constexpr int64_t kRingSamples = 2 * int64_t{kSampleRate};

// True for the drums that ring on after a groove's last hit: crash and open hat.
bool drum_rings(Drum drum);

// The len of a groove whose last hit starts at `last_hit`: the end of the bar that
// holds it, bars of bar_samples samples (> 0) counted from bar_start (a bar line at
// or before the hit); when `rings` (that hit is a crash or an open hat), 2 s after
// the hit if that is later. A hit on a bar line begins a bar: the len is that
// bar's end.
int64_t groove_length(int64_t last_hit, bool rings, double bar_start, double bar_samples);

// A score written hit by hit: the stream, the voices, the len written, and the
// texts of the last time and of the volumes made so far (most hits share them).
struct ScoreStream {
  std::FILE* out = nullptr;
  bool synth = false;
  int64_t length = 0;           // the len written (cut to kMaxGrooveSamples)
  int64_t time_index = -1;      // the index whose text `time` holds
  char time[kTimeTextSize] = {};
  size_t time_size = 0;
  struct Tail {                 // " MS VOLUME\n" of one drum at one level
    bool used;
    Drum drum;
    double level;
    char text[48];
    size_t size;
  };
  static constexpr size_t kTails = 256;
  Tail tails[kTails] = {};
};

// Warns that a groove of `length` samples (past kMaxGrooveSamples) is cut, with
// `left_out` hits past the cut.
void report_cut(const Source& source, int64_t length, int64_t left_out);

// Starts the score of a groove of `length` samples that leaves `left_out` hits
// past kMaxGrooveSamples unwritten: says on source's stream, once, what its length
// means (a note past 10 s; a warning when it is cut), then writes the "len" line.
// 0, or -1 when out cannot be written.
int begin_score(ScoreStream* stream, std::FILE* out, bool synth, const Source& source, int64_t length,
                int64_t left_out);

// Writes one hit (hits come in time order); a hit outside 0 ..
// kMaxGrooveSamples - 1 is left out. 0, or -1 when the stream fails.
int write_hit(ScoreStream* stream, const Hit& hit);

// Flushes the score. 0, or -1 when any of it could not be written.
int end_score(ScoreStream* stream);

// Writes the score of groove to out: "len", then the hits in time order (hits at
// the same sample keep their order in the groove). 0, or -1 when out cannot be
// written.
int write_score(const Groove& groove, bool synth, const Source& source, std::FILE* out);

}  // namespace drumrender
