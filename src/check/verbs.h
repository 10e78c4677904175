// The check verb of drumscore: its command line, input, exit statuses. argv[0] is
// the verb's name; options are parsed with getopt_long. (The render verb is
// song/verb.h.)
//
// check: diagnostics and a summary on standard output; 0 clean (notes at most),
// 1 warnings, 2 errors (a line that stops the run, an unreadable score or kit).
//
// The verb reads a score itself. A caller that knows other inputs (a drum tab, a
// MIDI file, which rooms above this one read) hands it an opener that turns such
// an input into the score to check, with the tempo its picture's beats follow.
#pragma once

#include <functional>
#include <string>

namespace drumrender {

constexpr int kVerbOk = 0;
constexpr int kVerbWarnings = 1;
constexpr int kVerbErrors = 2;

// An input an opener made into a score.
struct CheckInput {
  int fd = -1;                  // the score, at its start, a regular file
  std::string name;             // what its diagnostics are named by
  double bpm = 0;               // quarter notes a minute the input is written at (0: not known)
  double bar_quarters = 4;      // quarter notes in a bar of its first time signature
  int64_t said[3] = {0, 0, 0};  // messages its reader has printed, by Severity (note, warning, error)
  std::function<void()> close;  // releases what the opener holds for it
};

// Opens path ("-": standard input) as check reads it: 1 with input filled, 0 when
// path is a plain score for the verb to read itself, -1 after a message.
// How an opener reads a tab or a MIDI file: render's input options, given to check.
enum class CheckInputKind { kAuto, kScore, kTab, kMidi };
struct CheckReading {
  CheckInputKind kind = CheckInputKind::kAuto;  // --input (kAuto: told by the content)
  double bpm = 0;                               // --bpm: a tab's tempo too (0: its own)
  int steps_per_beat = 0;                       // --steps-per-beat (0: from each bar's cells)
  int channel = 10;                             // --channel: a MIDI file's drum channel
  bool synth = false;                           // --synth
};

using CheckOpener = std::function<int(const std::string& path, const CheckReading& reading, CheckInput* input)>;

// drumscore check [--kit KIT] [--map C=NAME]... [--svg FILE] [--bpm N] [-v]
// [--input KIND] [--steps-per-beat N] [--channel N] [--synth] [SCORE]
int run_check_verb(int argc, char** argv);

// The same, reading its input through open first.
int run_check_verb_with(int argc, char** argv, const CheckOpener& open);

}  // namespace drumrender
