// The time of a MIDI file: its ticks as sample indices through the tempo map, and
// its bars through the time signatures.
//
// With a tick division a tick lasts the tempo in force divided by the ticks per
// quarter note (120 BPM until a tempo change); with an SMPTE division a tick is a
// fixed part of a frame and tempo changes do not move it. Bars: 4/4 from tick 0
// until a time signature; each time signature holds from its tick on, its first
// bar starting there, so a bar that a change cuts short still counts as a bar. The
// quarter note of an SMPTE file lasts as its tempo at tick 0 says. At one tick the
// last tempo change (or time signature) of the file holds. Sample indices are
// floored, and computed exactly in 128-bit integers: a hit's index never depends
// on rounding.
//
// Limits: the ticks of events are at most kSmfMaxTicks; a bar and beat position
// is found up to kMaxClockTicks. Failure: -1 from bar_beat_to_sample for a
// position the file's bars do not hold.
#pragma once

#include <cstdint>
#include <vector>

#include "import/smf_check.h"

namespace drumrender {

// How far past the file's events bar_beat_to_sample looks for a bar.
constexpr int64_t kMaxClockTicks = int64_t{1} << 40;

struct MidiTempo {
  int64_t tick;
  uint32_t us_per_quarter;
  int64_t before;   // sum of ticks x microseconds per quarter up to this change (< 2^55)
};

struct MidiMeter {
  int64_t tick;
  int beats;        // a bar's beats
  int beat_power;   // a beat is a 1 / 2^beat_power note
  int64_t first_bar;   // the number (from 1) of the bar that starts at tick
};

struct MidiClock {
  int ppqn = 0;                 // 0 for an SMPTE division
  int frames_per_second = 0;    // SMPTE: 24, 25, 29 (29.97 drop frame) or 30
  int ticks_per_frame = 0;
  std::vector<MidiTempo> tempo;     // by tick, the first at tick 0
  std::vector<MidiMeter> meters;    // by tick, the first at tick 0
};

// The clock of layout's first `tracks` tracks (their tempo changes and time signatures).
void make_midi_clock(const SmfLayout& layout, int tracks, MidiClock* clock);

// The sample index of tick (0 .. kMaxClockTicks).
int64_t tick_to_sample(const MidiClock& clock, int64_t tick);

// The sample index where the bar holding tick (0 .. kSmfMaxTicks) ends.
int64_t bar_end_sample(const MidiClock& clock, int64_t tick);

// The sample index of beat `beat` of bar `bar` (both from 1, as musicians count) in
// *sample. 0, or -1 when the bar has no such beat (a beat past the bar's
// signature, or past a change that cuts the bar short) or lies beyond kMaxClockTicks.
int bar_beat_to_sample(const MidiClock& clock, int64_t bar, int beat, int64_t* sample);

}  // namespace drumrender
