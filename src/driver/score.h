// Score reader: reads the score line by line and hands every complete command to
// dispatch_command as soon as it is read.
//
// Lines are at most kLineChars characters (longer ones are read in pieces); a
// carriage return is dropped and the byte after it taken unchanged, a Ctrl-Z ends
// the input, a line's text ends at its first zero byte. Numbers follow the score's
// own decimal grammar (no inf, nan or hex), each rounded once to single precision.
// A line without a space, or an input that cannot be read, stops the reader with a
// message; read_score then ends the process with status -1. A line that the input
// buffer holds whole, free of CRs (but one before its line feed), Ctrl-Zs and zero
// bytes, is scanned where it lies in that buffer (while an observer is set, only
// one with no CR at all and the byte after it in the buffer too); every other line
// is read into the line buffer first. A score longer than one input buffer may be
// scanned ahead on a second thread (with more than one thread allowed): it hands
// over each command, or, while an observer is set, each piece whole; the commands
// are still carried out, the observer called and every message printed on the
// calling thread, in score order.
//
// The reader ties three modules: score_input (the bytes and their pieces),
// score_number (the numbers' grammar) and score_ahead (the second thread's ring).
#pragma once

#include <cstddef>
#include <cstdint>

namespace drumrender {

constexpr size_t kLineBytes = 16384;            // the line buffer
constexpr size_t kLineChars = kLineBytes - 1;   // characters of one line

// How read_score_from ended.
constexpr int kScoreEnd = 0;        // the input ended (end of file, or a Ctrl-Z)
constexpr int kScoreNoSpace = 1;    // a line without a space; "error : data missing" already printed
constexpr int kScoreReadError = 2;  // the input could not be read; "Error: cannot read the score." printed

// How the reader handled one piece of input (a line, or a 16,383-character piece of a longer one).
enum class LineOutcome { kEmpty, kNoSpace, kTooFewNumbers, kDispatched };

struct ScoreLineEvent {
  int64_t line;        // 1-based physical line (line feeds counted in the raw input) where the piece starts
  int64_t column;      // 1-based raw byte column in that line where the piece starts (1 unless it continues a cut line)
  const char* text;    // the piece (CRs dropped), `length` characters, then a zero byte: in the line buffer,
                       // or where it lies in the input buffer; valid during the call only
  size_t length;       // characters in the piece; a zero byte inside it ends its text for the parser
  bool cut;            // the piece filled all 16,383 characters without a line feed; the line goes on in the next piece
  int64_t cr_column;   // raw column (in that physical line) of the first carriage return dropped inside the piece,
                       // not counting one directly before the piece's line feed; 0 when none
  bool ctrl_z;         // a Ctrl-Z ended the input inside or directly after this piece
  LineOutcome outcome;
  size_t space_pos;    // index in text of the first space (meaningful for kTooFewNumbers and kDispatched)
  int numbers_read;    // numbers scanned after the first space (0..3)
  float numbers[3];    // their values
  size_t scan_end;     // index in text where scanning stopped: just past the last number read
  int row;             // command_row of the name before the first space (kTooFewNumbers, kDispatched); else -1
};

// Called for every piece the reader reads, before it is carried out (so a tool can attribute what
// dispatch_command prints or renders to the line), on the thread that called read_score_from.
// nullptr (the default) calls nothing. While it is set, the reader looks one byte past each piece
// (to see a Ctrl-Z there) before carrying it out.
using ScoreObserver = void (*)(const ScoreLineEvent& event);
extern ScoreObserver score_observer;

// Whether the observer must be shown plain comment lines: lines that start with '#'
// and hold a space, with no carriage return or zero byte, and after which no Ctrl-Z
// ends the input (they do nothing, and have no quirk to tell). false lets the reader
// leave such a line out where it reads it in place; true (the default, and after a
// reset) shows every piece.
extern bool score_observer_sees_comments;

// Prints text and a line feed to the console.
void print_line(const char* text);

// Reads the score from fd and carries it out line by line; returns one of the above. Never exits.
// At kScoreEnd every hit has reached the mix (no rendering is left pending).
int read_score_from(int fd);

// Reads the score from standard input; on kScoreNoSpace or kScoreReadError ends the
// process with status -1 (kExitBadInput, the status of a wrong command line), the log
// written out first, before any output file is opened.
void read_score();

}  // namespace drumrender
