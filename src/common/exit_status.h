// Exit statuses of drumrender's programs, and the one way to end the process early.
//
// The caller sees a status as status & 0xFF: -1 is 255 and -3 is 253.
#pragma once

namespace drumrender {

constexpr int kExitOk = 0;        // a normal run
constexpr int kExitUsage = -1;    // wrong command line, a score line without a space, an unreadable score
constexpr int kExitOutput = -3;   // output file or log not written, or no memory for a sample

// Flushes the console and ends the process with `status`. Does not return.
[[noreturn]] void fatal_exit(int status);

}  // namespace drumrender
