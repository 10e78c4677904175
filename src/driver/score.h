// Score reader: reads the score from standard input line by line and hands every
// complete command to dispatch_command as soon as it is read.
//
// Lines are at most kLineChars characters (longer ones are read in pieces); a
// carriage return is dropped, a Ctrl-Z ends the input, a line's text ends at its
// first zero byte. Numbers follow the score's own decimal grammar (no inf, nan or
// hex). A line without a space ends the process with status -1, and so does an
// input that cannot be read.
#pragma once

#include <cstddef>

namespace drumrender {

constexpr size_t kLineBytes = 16384;            // the line buffer
constexpr size_t kLineChars = kLineBytes - 1;   // characters of one line

// Prints text and a line feed to the console.
void print_line(const char* text);

// Scans one number at text: optional white space, then the longest prefix that is a
// decimal real. Returns the characters consumed (0 when no number stands there) and
// stores the value rounded to single precision. Does not change the text.
size_t scan_number(const char* text, float* value);

// Scans up to three numbers from text; returns how many were read (0 .. 3).
int scan_three(const char* text, float numbers[3]);

// Reads the score from file descriptor fd to its end and carries it out.
void read_score_from(int fd);

// Reads the score from standard input to its end and carries it out.
void read_score();

}  // namespace drumrender
