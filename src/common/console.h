// Console: the one stream through which drumrender prints its log and messages.
//
// Every message of the program goes through `console()`, so the text comes out in
// the order it was printed, and `fatal_exit` flushes it before the process ends.
// Tests point the console at a memory stream with `set_console`. Printing itself
// reports nothing; a program checks the log once, at its end, with finish_console.
#pragma once

#include <cstdio>

#include "common/exit_status.h"

namespace drumrender {

// Bytes of standard output's buffer when it is not a terminal.
constexpr size_t kStdoutBufferBytes = 256 * 1024;

// The stream messages go to; standard output unless a test has replaced it.
std::FILE* console();

// Redirects all messages to `stream` (nullptr restores standard output).
void set_console(std::FILE* stream);

// Makes standard output fully buffered when it is not a terminal (a log of many
// lines then costs a few large writes); a terminal keeps its line buffering. Call
// before anything is printed.
void buffer_console();

// Flushes and closes standard output; 0, or -1 when any of its text could not be
// written (an earlier flush failed, the flush or the close fails).
int finish_console();

// printf-style print to the console; returns what vfprintf returns.
int say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace drumrender
