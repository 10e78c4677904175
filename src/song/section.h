// Song sections: the --from and --to times of `drumscore render`, and the slots
// of the rendered song they select.
//
// A time is seconds (`12`, `12.5`: the slot floor(seconds x 44,100)) or, for a
// tab or a MIDI file, `BAR:BEAT` counted from 1 as musicians count (`17:1` is the
// first beat of bar 17): a MIDI file's bars and beats are those of its time
// signatures (midi_clock.h); a tab's bars are counted in the order they play,
// repeats included, and its beats are quarter notes (what its tempo counts); the
// bar after a tab's last one starts where the tab ends. The section is the slots
// from --from up to (not including) --to, within the output the score writes;
// without either it is the whole output.
//
// Limits: seconds at most kMaxSectionSeconds (past any buffer). Failures: -1 with
// the reason set, for a text that is no time, a BAR:BEAT where the input has no
// bars or not that beat, and a section that holds no slot.
#pragma once

#include <cstdint>
#include <string>

#include "song/input.h"

namespace drumrender {

constexpr double kMaxSectionSeconds = 1e6;

struct SongTime {
  enum class Kind { kNone, kSeconds, kBarBeat } kind = Kind::kNone;
  double seconds = 0;
  int64_t bar = 0;   // from 1
  int beat = 0;      // from 1
  std::string text;  // as given, for messages
};

// Reads a --from or --to value; 0, or -1 with reason set.
int parse_song_time(const char* text, SongTime* time, std::string* reason);

// The slot a time stands for in the song of score; 0, or -1 with reason set.
int place_song_time(const SongTime& time, const SongScore& score, int64_t* slot, std::string* reason);

// The slots [*first, *first + *count) of an output of output_length slots that
// from and to select. 0, or -1 with reason set when the section holds no slot.
int select_section(const SongTime& from, const SongTime& to, const SongScore& score, int64_t output_length,
                   int64_t* first, int64_t* count, std::string* reason);

}  // namespace drumrender
