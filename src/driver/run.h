// Program entry: checks the command line, has the score read and carried out, then
// writes the output WAV file and prints the closing "end".
//
// Exit statuses: 0 for a normal run; -1 for a wrong command line, a score line
// without a space or an unreadable score; -3 when the output file cannot be opened
// or written, or memory for a sample cannot be had.
#pragma once

namespace drumrender {

constexpr int kExitOk = 0;
constexpr int kExitUsage = -1;
constexpr int kExitOutput = -3;

// Runs the program on its command line (argv[0] is the program's name); returns the
// exit status.
int run_program(int argc, char** argv);

// Restores every process-wide table to its start-of-process state (for tests).
void reset_process_state();

}  // namespace drumrender
