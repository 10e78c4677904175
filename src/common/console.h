// Console: the one stream through which drumrender prints its log and messages.
//
// Every message of the program goes through `console()`, so the text comes out in
// the order it was printed, and `fatal_exit` flushes it before the process ends.
// Tests point the console at a memory stream with `set_console`. Nothing fails here:
// output errors on the console are not reported (there is nowhere to report them).
#pragma once

#include <cstdio>

namespace drumrender {

// The stream messages go to; standard output unless a test has replaced it.
std::FILE* console();

// Redirects all messages to `stream` (nullptr restores standard output).
void set_console(std::FILE* stream);

// printf-style print to the console; returns what vfprintf returns.
int say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes the console and ends the process with `status` (seen by the caller as
// status & 0xFF, so -1 is 255 and -3 is 253). Does not return.
[[noreturn]] void fatal_exit(int status);

}  // namespace drumrender
