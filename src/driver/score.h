// Score reader: reads the score from standard input line by line and hands every
// complete command to dispatch_command as soon as it is read.
//
// Lines are at most kLineChars characters (longer ones are read in pieces); a
// carriage return is dropped, a Ctrl-Z ends the input, a line's text ends at its
// first zero byte. Numbers follow the score's own decimal grammar (no inf, nan or
// hex). A line without a space, or an input that cannot be read, stops the reader;
// read_score then ends the process with status -1.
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

// How read_score_from ended.
constexpr int kScoreEnd = 0;        // the input ended (end of file, or a Ctrl-Z)
constexpr int kScoreNoSpace = 1;    // a line without a space; "error : data missing" already printed
constexpr int kScoreReadError = 2;  // the input could not be read; "Error: cannot read the score." printed
// Reads the score from fd and carries it out line by line; returns one of the above. Never exits.
int read_score_from(int fd);
// Standard input; on kScoreNoSpace or kScoreReadError ends the process with status -1 (as today).
void read_score();

}  // namespace drumrender
