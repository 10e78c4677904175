// Exit statuses of drumrender, and the one way to end the process early.
//
// The caller sees a status as status & 0xFF: -1 is 255 and -3 is 253. drumkit's
// statuses are in kit/kit.h; drumscore's (0, 1, 2) beside its verbs.
#pragma once

namespace drumrender {

constexpr int kExitOk = 0;         // a normal run
constexpr int kExitBadInput = -1;  // the command line or the score cannot be used: a wrong command line,
                                   // a score line without a space, an unreadable score
constexpr int kExitOutput = -3;    // output file or log not written, or no memory for a sample

// Flushes the console and ends the process with `status`. Does not return.
[[noreturn]] void fatal_exit(int status);

// What a program does when the engine cannot have memory it must have (a sample's
// block): nullptr (drumrender's way) prints "Error: memory allocation failed." and
// ends with kExitOutput; another program sets its own, which must not return.
using OutOfMemoryHandler = void (*)();
extern OutOfMemoryHandler out_of_memory_handler;

// Ends the process for memory that cannot be had, through out_of_memory_handler.
[[noreturn]] void exit_out_of_memory();

}  // namespace drumrender
