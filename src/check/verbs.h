// The check verb of drumscore: its command line, input, exit statuses. argv[0] is
// the verb's name; options are parsed with getopt_long. (The render verb is
// song/verb.h.)
//
// check: diagnostics and a summary on standard output; 0 clean (notes at most),
// 1 warnings, 2 errors (a line that stops the run, an unreadable score or kit).
#pragma once

namespace drumrender {

constexpr int kVerbOk = 0;
constexpr int kVerbWarnings = 1;
constexpr int kVerbErrors = 2;

// drumscore check [--kit KIT] [--map C=NAME]... [--svg FILE] [--bpm N] [-v] [SCORE]
int run_check_verb(int argc, char** argv);

}  // namespace drumrender
