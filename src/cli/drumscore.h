// drumscore's front: the table of verbs, --help, VERB --help and --version.
//
// `drumscore VERB ARGS...` runs the verb with argv[0] = the verb's name. A missing
// or unknown verb prints the usage on standard error and gives 2; --help and
// --version print on standard output and give 0.
#pragma once

namespace drumrender {

// One verb: its name, a one-line summary for --help, and its entry point.
struct Verb {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

// The version of the drumrender project this program was built from ("1.0.0").
const char* drumscore_version();

// Runs drumscore on its command line; returns the exit status.
int run_drumscore(int argc, char** argv);

}  // namespace drumrender
