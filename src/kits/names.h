// Kit drums: the seven sample commands of drumrender with the file each plays, and
// the rules that pick, among a drum kit's instruments, the one each command plays
// and, among that instrument's velocity layers, the sample that sounds.
//
// An instrument name is read case-insensitively as a run of words: it is split at
// everything that is not a letter or a digit, between a lower-case letter and a
// capital ("BassDrum") and between letters and digits ("crash16"). A phrase of a
// rule matches a run of consecutive words whose letters, run together, are the
// phrase's ("hi hat" matches "Hi-Hat", "HiHat" and "hihat"; "bd" matches "BD 1"
// but not "abdo"), or the phrase's followed, inside the run's last word, by a drum
// word (drum, cymbal) or a plural s or es ("Kickdrum", "crashcymbals", "Snares",
// "Closed Hats"); any other letters there are no match ("Kickback", "Bdx"). Among
// the instruments that match a drum, the plain ones come before those with a
// lesser word (a snare before its rim shot, a ride before its bell, a crash before
// a splash or a china), a word of its own or run together with the phrase, before
// or after it ("Snare Rolls", "Snareroll", "sidesticksnare"), and the kit's order
// decides the rest.
// Nothing here fails: no match is -1.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/drums.h"
#include "kit/kit.h"

namespace drumrender {

// One of the seven sample commands, as the drum table has it.
struct KitDrum {
  const char* command;    // "s_bd"
  const char* file;       // the file drumrender loads for it ("kick.wav")
  std::string_view stem;  // that file's name without ".wav"
  const char* title;      // for messages ("kick")
};

// The drum table's sample rows, in its order (which is drumkit's, kit_sounds).
constexpr std::array<KitDrum, kKitSounds> kit_drums() {
  std::array<KitDrum, kKitSounds> drums{};
  int d = 0;
  for (const DrumCommand& row : kDrumCommands) {
    if (is_synthesized(row)) continue;
    const std::string_view file(row.sample_file);
    drums[d++] = {row.command, row.sample_file, file.substr(0, file.size() - 4), instrument_name(row.drum)};
  }
  return drums;
}
inline constexpr std::array<KitDrum, kKitSounds> kKitDrums = kit_drums();

// The index in kKitDrums of a command ("s_bd"), or -1.
int kit_drum_index(const std::string& command);

// How well an instrument name fits drum d: 0 plainly, 1 with a lesser word, -1 not at all.
int drum_match_rank(int drum, const std::string& instrument_name);

// For each drum, the index in names of the instrument it plays (the best rank, then
// the first in the kit's order), or -1 when none matches; fills chosen[kKitSounds].
void choose_instruments(const std::vector<std::string>& names, int* chosen);

// The velocity the layer choice aims at: a firm hit, below the loudest layers.
constexpr double kLayerVelocity = 0.8;

// A velocity layer's range, as the kit gives it.
struct LayerRange {
  double min;
  double max;
};

// The layer that sounds: the first whose range holds kLayerVelocity (min <= v < max,
// else min <= v <= max), else the loudest below it (the largest max), else the
// quietest above it (the smallest min); -1 when there is no layer.
int choose_layer(const std::vector<LayerRange>& layers);

// Whether two names are the same, case aside and blanks trimmed at both ends.
bool same_name(const std::string& a, const std::string& b);

}  // namespace drumrender
