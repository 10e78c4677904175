// drumscore check on every input render reads: a drum tab or a MIDI file is turned
// into its score (as render turns it) and that score is checked, its diagnostics
// named `<score of INPUT>`, its picture's beats at the input's own tempo.
//
// A score file is left to the check verb, which reads it as it goes: only the
// first kSniffBytes of a regular file are read to tell what it is, so a score of
// any length is never held whole. Standard input is read whole (at most
// kMaxInputBytes, as check copies a pipe). A text that reads both as a tab and as
// a score is checked as a score, as check always read it, unless --input says
// otherwise.
//
// Failures: the opener returns -1 after a message on standard error (the input
// cannot be read, or a tab or MIDI file cannot be converted).
#pragma once

#include <cstddef>
#include <string>

#include "check/verbs.h"

namespace drumrender {

constexpr size_t kSniffBytes = size_t{1} << 20;

// The check verb's opener (see check/verbs.h): 1 for a tab or MIDI file made into
// its score (read as reading says, as render reads it), 0 for a score, -1 after a
// message.
int open_check_input(const std::string& path, const CheckReading& reading, CheckInput* input);

// drumscore check, reading tabs and MIDI files too.
int run_check_any_verb(int argc, char** argv);

}  // namespace drumrender
