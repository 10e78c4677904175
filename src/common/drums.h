// The drum table: every score command that plays a drum, with all that the
// programs know of it, in one place. The dispatcher builds its command table from
// it, the checker names and charts the drums by it, the importers pick their
// commands, volumes and lengths from it, and drumkit writes one sample file for
// each of its sample rows.
//
// Seven drums (the instruments of the kit), eleven rows: each drum has a sample
// row, and four of them also a synthesized row. The rows stand in the order the
// engine compares names in: the synthesized voices first, then the samples, in the
// order drumkit writes their files. Commands are at most 7 characters (the
// dispatcher compares them as 8-byte words). Everything here is constant and known
// at compile time; a lookup that can find nothing returns nullptr.
#pragma once

#include <cstdint>
#include <string_view>

namespace drumrender {

// The four synthesized voices, and kNone where a row has none (a sample row, "len"):
// a hit is only ever made of the four.
enum class VoiceKind : uint8_t { kKick, kSnare, kClosedHat, kOpenHat, kNone };

// The instruments of the kit.
enum class Drum : uint8_t { kKick, kSnare, kClosedHat, kOpenHat, kCrash, kRide, kTambourine };
constexpr int kDrumCount = 7;

// One score command that plays a drum.
struct DrumCommand {
  const char* command;      // the score command
  Drum drum;                // the instrument it plays
  VoiceKind voice;          // the synthesized voice; kNone for a sample row
  const char* sample_file;  // the file it plays from the current folder; nullptr: synthesized
  const char* title;        // what people are shown beside the command
  double volume;            // volume at which it sounds as loud as drumkit's sample of its drum
  int hit_ms;               // length an importer writes for a hit; 0 for a sample (it always plays whole)
  int32_t kit_samples;      // synthesized: how long drumkit renders it into its drum's sample file
  int lane;                 // its lane in drumscore check's chart, from the top
};

constexpr int kDrumCommandCount = 11;

// The volumes: drumkit renders the synthesized voices into their drums' sample
// files at them, and an importer multiplies a hit's level by them, so that a drum
// keeps the kit's balance whichever way it is played. A synthesized voice at volume
// v peaks at about 12,733 v (kick), 9,040 v (snare) and 32,000 v (hi-hats): at full
// level the kick peaks at 20,373, the snare at 15,368, the closed hat at 14,400
// and the open hat at 12,800, near drumkit's ride (15,000), crash (22,000) and
// tambourine (14,000). A sample is that sound already: volume 1.
//
// The lanes: the synthesized drums first, then the samples; kick, snare, closed
// and open hi-hat in that order in both. The kit lengths: kick and open hat 500
// ms, closed hat 80 ms, snare 300 ms.
inline constexpr DrumCommand kDrumCommands[kDrumCommandCount] = {
    // command  drum               voice                  sample file  title                 volume hit  kit    lane
    {"s_bd0",   Drum::kKick,       VoiceKind::kKick,      nullptr,     "kick (synth)",       1.6,   250, 22050, 0},
    {"s_hhc0",  Drum::kClosedHat,  VoiceKind::kClosedHat, nullptr,     "closed hat (synth)", 0.45,  60,  3528,  2},
    {"s_hho0",  Drum::kOpenHat,    VoiceKind::kOpenHat,   nullptr,     "open hat (synth)",   0.4,   300, 22050, 3},
    {"s_sd0",   Drum::kSnare,      VoiceKind::kSnare,     nullptr,     "snare (synth)",      1.7,   200, 13230, 1},
    {"s_bd",    Drum::kKick,       VoiceKind::kNone,      "kick.wav",  "kick.wav",           1.0,   0,   0,     4},
    {"s_hhc",   Drum::kClosedHat,  VoiceKind::kNone,      "chh.wav",   "chh.wav",            1.0,   0,   0,     6},
    {"s_sd",    Drum::kSnare,      VoiceKind::kNone,      "sd.wav",    "sd.wav",             1.0,   0,   0,     5},
    {"s_hho",   Drum::kOpenHat,    VoiceKind::kNone,      "ohh.wav",   "ohh.wav",            1.0,   0,   0,     7},
    {"s_ride",  Drum::kRide,       VoiceKind::kNone,      "ride.wav",  "ride.wav",           1.0,   0,   0,     8},
    {"s_crash", Drum::kCrash,      VoiceKind::kNone,      "crash.wav", "crash.wav",          1.0,   0,   0,     9},
    {"s_tamb",  Drum::kTambourine, VoiceKind::kNone,      "tamb.wav",  "tamb.wav",           1.0,   0,   0,     10},
};

constexpr bool is_synthesized(const DrumCommand& row) { return row.sample_file == nullptr; }

// What people call drum ("kick", "closed hi-hat").
constexpr const char* instrument_name(Drum drum) {
  switch (drum) {
    case Drum::kKick: return "kick";
    case Drum::kSnare: return "snare";
    case Drum::kClosedHat: return "closed hi-hat";
    case Drum::kOpenHat: return "open hi-hat";
    case Drum::kCrash: return "crash";
    case Drum::kRide: return "ride";
    case Drum::kTambourine: return "tambourine";
  }
  return "drum";
}

// The synthesized row of drum, or nullptr when it has none.
constexpr const DrumCommand* synthesized_command(Drum drum) {
  for (const DrumCommand& row : kDrumCommands) {
    if (row.drum == drum && is_synthesized(row)) return &row;
  }
  return nullptr;
}

// The sample row of drum (every drum has one).
constexpr const DrumCommand& sample_command(Drum drum) {
  for (const DrumCommand& row : kDrumCommands) {
    if (row.drum == drum && !is_synthesized(row)) return row;
  }
  return kDrumCommands[kDrumCommandCount - 1];  // not reached: checked below
}

// The row that plays drum: its synthesized one when synth asks for it and there is
// one, else its sample.
constexpr const DrumCommand& drum_command(Drum drum, bool synth) {
  const DrumCommand* voice = synth ? synthesized_command(drum) : nullptr;
  return voice != nullptr ? *voice : sample_command(drum);
}

// The row whose command is exactly `command`, or nullptr.
constexpr const DrumCommand* find_drum_command(std::string_view command) {
  for (const DrumCommand& row : kDrumCommands) {
    if (command == row.command) return &row;
  }
  return nullptr;
}

// The row charted in `lane` (0 .. kDrumCommandCount - 1).
constexpr const DrumCommand& drum_in_lane(int lane) {
  for (const DrumCommand& row : kDrumCommands) {
    if (row.lane == lane) return row;
  }
  return kDrumCommands[0];  // not reached: checked below
}

namespace drum_table_checks {

// Every drum has exactly one sample row and at most one synthesized row, and the
// lanes number the rows 0 .. kDrumCommandCount - 1 once each.
constexpr bool rows_are_consistent() {
  for (int d = 0; d < kDrumCount; ++d) {
    int samples = 0;
    int voices = 0;
    for (const DrumCommand& row : kDrumCommands) {
      if (row.drum != static_cast<Drum>(d)) continue;
      (is_synthesized(row) ? voices : samples) += 1;
    }
    if (samples != 1 || voices > 1) return false;
  }
  for (int lane = 0; lane < kDrumCommandCount; ++lane) {
    int found = 0;
    for (const DrumCommand& row : kDrumCommands) found += row.lane == lane ? 1 : 0;
    if (found != 1) return false;
  }
  return true;
}
static_assert(rows_are_consistent());

}  // namespace drum_table_checks

}  // namespace drumrender
