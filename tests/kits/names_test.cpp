// Which instrument of a kit plays which sample command, and which velocity layer
// of it sounds: the name rules over real kit names, the order among several
// matches, and the layer picked at velocity 0.8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/names.h"

namespace drumrender {
namespace {

// Three tables check one selection in stages: whether a name can play a command at all, which
// instrument of a kit wins a command, and which of an instrument's layers sounds. command_of asks
// drum_match_rank about each kKitDrums entry in turn and joins the commands that match, so a
// single string comparison catches a missing, extra or misplaced command. The cases share no
// state, and a failure prints the name or rule of its case.
std::string command_of(const std::string& name) {
  std::string found;
  for (int d = 0; d < kKitSounds; ++d) {
    // Only the sign counts here: a rank of 0 or more is a match, however weak. How ranks compare
    // is left to the kit order test.
    if (drum_match_rank(d, name) < 0) continue;
    // The space goes in only between commands, so "ride-crash20inch" gives exactly "s_ride
    // s_crash", and a name without a match stays "".
    if (!found.empty()) found += ' ';
    found += kKitDrums[d].command;
  }
  return found;
}

TEST(KitNames, EachNameMatchesItsCommands) {
  struct Case {
    const char* name;
    const char* commands;  // every command it can play, in kKitDrums order ("" for none)
  };
  const Case cases[] = {
      {"Kick", "s_bd"},
      {"BassDrum", "s_bd"},
      {"c3 - bass drum 1", "s_bd"},
      {"BD", "s_bd"},
      {"Kick (Tama Superstar 22\")", "s_bd"},
      {"Abdominal", ""},                      // bd only as a word of its own
      {"Kickdrum", "s_bd"},                   // run together with a drum word
      {"Bass Drums", "s_bd"},
      {"Kickback", ""},                       // but not with any other word
      {"Bdx", ""},
      {"Closed HH", "s_hhc"},
      {"Hi Hat Closed", "s_hhc"},
      {"Hi-Hat Closed (Paiste)", "s_hhc"},
      {"hihat closed", "s_hhc"},
      {"Closed Hat", "s_hhc"},
      {"CHH", "s_hhc"},
      {"Pedal HH", ""},
      {"Snare", "s_sd"},
      {"PearlSnareRimshot", "s_sd"},
      {"Snare1", "s_sd"},
      {"Snares", "s_sd"},
      {"Snaredrum", "s_sd"},
      {"Ridesnare", ""},
      {"Open HH", "s_hho"},
      {"Hi Hat Opened", "s_hho"},
      {"hihat open", "s_hho"},
      {"Sabian Hat Open", "s_hho"},
      {"Hi-Hat Semiopen", ""},                // half open is neither
      {"Sabian Hat Semi-Open", ""},
      {"Ride Jazz", "s_ride"},
      {"ride-crash20inch", "s_ride s_crash"},
      {"Crash/Ride (Paiste Rude Crash/Ride 18\")", "s_ride s_crash"},
      {"crash16inch", "s_crash"},
      {"crashcymbal", "s_crash"},
      {"Rides", "s_ride"},
      {"Closed Hats", "s_hhc"},
      {"Zildjian Splash", ""},
      {"TAMBOURINE", "s_tamb"},
      {"Tamb", "s_tamb"},
      {"Tambourines", "s_tamb"},
      {"Cowbell", ""},
      {"Tom Low", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(command_of(c.name), c.commands) << c.name;
}

TEST(KitNames, PlainInstrumentsComeBeforeTheirVariantsThenKitOrder) {
  struct Case {
    const char* rule;
    std::vector<std::string> kit;
    const char* command;
    int chosen;  // index in kit, -1 for none
  };
  // Rank beats position, and position only breaks ties: the first kit expects 3 because its plain
  // "Snare" comes last, while "Snare Jazz" and "Snare Rock" tie and give 0.
  const Case cases[] = {
      {"a snare before its rim shot", {"Snare Rimshot", "Snare Roll", "Side Stick Snare", "Snare"}, "s_sd", 3},
      {"the first plain snare", {"Snare Jazz", "Snare Rock"}, "s_sd", 0},
      {"a rim shot when that is all", {"Tom", "Snare Rimshot"}, "s_sd", 1},
      {"a ride before its bell", {"Ride Bell", "Ride", "Ride 2"}, "s_ride", 1},
      {"a crash before a crash/ride", {"Crash/Ride", "Crash (Thin)"}, "s_crash", 1},
      {"a crash before splash and china", {"Crash China", "Crash Splash", "Crash Left"}, "s_crash", 2},
      {"a lesser word run together lowers it", {"Snareroll", "Sidesticksnare", "Snaredrum"}, "s_sd", 2},
      {"and so does a lesser plural", {"Snare Rolls", "Snares"}, "s_sd", 1},
      {"a ride before its bell run together", {"Ridebell", "Ride Cymbal"}, "s_ride", 1},
      {"a lesser compound when that is all", {"Tom", "Snarerimshot"}, "s_sd", 1},
      {"the first kick", {"Kick Lite 1", "Kick Lite 2"}, "s_bd", 0},
      {"nothing", {"Djembe Slap", "Djembe Tone"}, "s_bd", -1},
  };
  for (const Case& c : cases) {
    // Left uninitialised, so choose_instruments itself has to write the -1 expected where nothing
    // in the kit matches.
    int chosen[kKitSounds];
    choose_instruments(c.kit, chosen);
    // The index is used unchecked, so each command in the table must be one that kit_drum_index
    // knows; its -1 would read before the array.
    EXPECT_EQ(chosen[kit_drum_index(c.command)], c.chosen) << c.rule;
  }
  // A known command with a character added is unknown: the whole text must match, not just its
  // start.
  EXPECT_EQ(kit_drum_index("s_bd0"), -1);
}

TEST(KitLayers, TheLayerHoldingVelocityPointEightElseTheLoudestBelow) {
  struct Case {
    const char* rule;
    std::vector<LayerRange> layers;
    int chosen;
  };
  // With {0.5, 0.7} and {0.9, 1.0} around a gap at 0.8, the lower one wins, at index 1. Layers
  // come in no fixed order, so the result can't depend on sorted input.
  const Case cases[] = {
      {"one range holds it", {{0.875, 1.0}, {0.75, 0.875}, {0.0, 0.75}}, 1},
      {"a shared bound goes to the range it starts", {{0.6, 0.8}, {0.8, 1.0}}, 1},
      {"a range that ends there when none starts there", {{0.0, 0.4}, {0.4, 0.8}}, 1},
      {"one layer over everything", {{0.0, 1.0}}, 0},
      {"none holds it: the loudest below", {{0.0, 0.2}, {0.5, 0.7}, {0.2, 0.5}, {0.9, 1.0}}, 1},
      {"all above: the quietest", {{0.95, 1.0}, {0.85, 0.95}}, 1},
      {"no layers", {}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_layer(c.layers), c.chosen) << c.rule;
}

}  // namespace
}  // namespace drumrender
