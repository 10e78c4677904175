// drumscore's import verbs: `tab` and `midi` turn a drum tab or a Standard MIDI
// File into a drumrender score on standard output; warnings and errors go to
// standard error as `NAME:LINE:COLUMN: warning: ...` (NAME the file or `<stdin>`).
//
// Exit statuses: 0 when a score was written (warnings or not), 1 when the input
// cannot be read or holds nothing to play, 2 for a wrong command line.
#pragma once

#include <cstdio>

namespace drumrender {

constexpr int kImportOk = 0;
constexpr int kImportFailed = 1;
constexpr int kImportUsage = 2;

// `drumscore tab [--bpm N] [--steps-per-beat N] [--synth] [FILE]`; argv[0] is the verb.
int run_tab_verb(int argc, char** argv);

// `drumscore midi [--synth] [--channel N] FILE.mid`; argv[0] is the verb.
int run_midi_verb(int argc, char** argv);

// The same verbs with their three streams given (for tests): the input read when
// no FILE is named, the score, the messages.
int run_tab_verb_with(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err);
int run_midi_verb_with(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace drumrender
