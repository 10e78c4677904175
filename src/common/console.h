// Console: the one stream through which drumrender prints its log and messages.
//
// Every message of the program goes through `console()`, so the text comes out in
// the order it was printed, and `fatal_exit` flushes it before the process ends.
// Tests point the console at a memory stream with `set_console`. A text made in
// advance is written with console_write, straight into the stream's buffer where it
// fits. Printing itself reports nothing; a program checks the log once, at its end,
// with finish_console.
//
// The log goes to standard output, except when standard output is the very file
// the program writes its result to (drumrender /dev/stdout | ...): it then goes to
// standard error, so the result is not corrupted by it (console_avoid_file).
// console_is_terminal tells whether the console is a terminal, where bytes read
// from a file are shown escaped.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/exit_status.h"

namespace drumrender {

// Bytes of the console's buffer (standard output's, or standard error's when the
// log goes there).
constexpr size_t kStdoutBufferBytes = 256 * 1024;

// The hint a program prints on standard error when it reads a score from a
// terminal, where nothing else tells the user it is waiting for input.
constexpr const char* kTerminalScoreHint = "reading the score from the terminal; end it with Ctrl-D\n";

// The stream messages go to; standard output unless a test has replaced it.
std::FILE* console();

// Redirects all messages to `stream` (nullptr restores standard output).
void set_console(std::FILE* stream);

// True when the console is a terminal (set with the stream, by set_console,
// console_avoid_file and buffer_console).
bool console_is_terminal();

// Sends the console to standard error when path names the file standard output is
// (the same device and inode); true when it did. Call before anything is printed.
bool console_avoid_file(const char* path);

// Makes the console's stream fully buffered when it is not a terminal (a log of
// many lines then costs a few large writes); a terminal gets line buffering. Call
// before anything is printed.
void buffer_console();

// Flushes the console and closes standard output; 0, or -1 when any of the log
// could not be written (an earlier flush failed, the flush or the close fails).
int finish_console();

// printf-style print to the console; returns what vfprintf returns.
int say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes size bytes of text to the console, as fwrite does; only the reading thread
// prints, so the stream is not locked. With glibc, text that fits the room left in
// the stream's buffer is copied straight into it, as putc_unlocked does one byte at a
// time; everything else (a full or line-buffered stream) goes through fwrite.
inline void console_write(const char* text, size_t size) {
  std::FILE* stream = console();
#if defined(__GLIBC__)
  // Signed: a line-buffered stream keeps its end below the write position.
  const std::ptrdiff_t room = stream->_IO_write_end - stream->_IO_write_ptr;
  if (size > 0 && room > 0 && static_cast<size_t>(room) >= size) {
    std::memcpy(stream->_IO_write_ptr, text, size);
    stream->_IO_write_ptr += size;
    return;
  }
#endif
  fwrite_unlocked(text, 1, size, stream);
}

}  // namespace drumrender
