// Program entry: checks the command line, has the score read and carried out, then
// writes the output WAV file and prints the closing "end". The log goes to standard
// output, or to standard error when the output file is standard output itself; a
// score read from a terminal gets a hint on standard error first.
//
// Exit statuses (common/exit_status.h): 0 for a normal run; -1 for a wrong command
// line, a score line without a space or an unreadable score; -3 when the output
// file cannot be opened or written, memory for a sample cannot be had, or the log
// of an otherwise normal run cannot be written out.
#pragma once

#include "common/exit_status.h"

namespace drumrender {

// Runs the program on its command line (argv[0] is the program's name); returns the
// exit status. Closes standard output at the end of a normal run.
int run_program(int argc, char** argv);

// Restores every process-wide table to its start-of-process state (for tests).
void reset_process_state();

}  // namespace drumrender
