// The check and render verbs of drumscore: command lines, input and output files,
// exit statuses. argv[0] is the verb's name; options are parsed with getopt_long.
//
// check: diagnostics and a summary on standard output; 0 clean (notes at most),
// 1 warnings, 2 errors (a line that stops the run, an unreadable score or kit).
// render: the checker's diagnostics on standard error, then exactly drumrender's
// output file; 0 written, 1 --strict and warnings (nothing written), 2 refused or
// failed (nothing written, or a message naming the reason).
#pragma once

namespace drumrender {

constexpr int kVerbOk = 0;
constexpr int kVerbWarnings = 1;
constexpr int kVerbErrors = 2;

// drumscore check [--kit KIT] [--map C=NAME]... [--svg FILE] [--bpm N] [-v] [SCORE]
int run_check_verb(int argc, char** argv);

// drumscore render [--kit KIT] [--map C=NAME]... [--strict] [-v] SCORE OUT.wav
int run_render_verb(int argc, char** argv);

}  // namespace drumrender
