// Runs a built program with a pseudo-terminal as its standard input or its
// standard output, the way a user at a terminal runs it; the other streams are
// files, as in run_binary.h.
#pragma once

#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {

struct TerminalRun {
  bool stdin_terminal = false;   // input is typed on the terminal, then Ctrl-D
  bool stdout_terminal = false;  // standard output is the terminal, in raw mode (bytes as written)
  bool stderr_terminal = false;  // standard error is, the same way (when stdout is not)
  std::string input;             // the standard input's bytes (lines, when typed)
};

// Runs binary with args (argv[0] is the binary's path) in dir. out holds what the
// terminal showed when stdout_terminal, else the standard output file; err holds it
// when stderr_terminal, else the standard error file. A run that hangs is killed (status -1).
RunResult run_on_terminal(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                          const TerminalRun& how);

}  // namespace drumtest
