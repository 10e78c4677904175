// Score input for the checker: a score it can read twice, and positioned reads of its
// raw bytes for the rare diagnostics that need them (columns after a dropped
// carriage return, what follows a Ctrl-Z, the lines after the one the run stops on).
//
// A regular file is used as it is, from its current offset; anything else (a pipe, a
// terminal, a device) is first copied into an unlinked temporary file, at most
// kMaxInputBytes, in blocks, so memory stays bounded however long the input. Raw
// reads never hold more than one block. Failures return -1 with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace drumrender {

// A score on a descriptor that can be read again from `base`.
struct ScoreInput {
  int fd = -1;
  bool owned = false;  // a temporary copy, closed by close_score_input
  int64_t base = 0;    // offset of the score's first byte
  // What raw_line_start knows: physical line `known_line` starts at `known_offset` (from base).
  int64_t known_line = 1;
  int64_t known_offset = 0;
};

// Makes fd's score readable again (see above); 0, or -1 with *reason set (read
// error, or "larger than 64 MiB" for a copy).
int open_score_input(int fd, ScoreInput* input, std::string* reason);

void close_score_input(ScoreInput* input);

// Puts the descriptor back at the score's first byte; 0, or -1.
int rewind_score_input(const ScoreInput& input);

// Reads up to n bytes at offset (from base); the bytes read (0 at the end or on an error).
size_t read_raw(const ScoreInput& input, int64_t offset, char* bytes, size_t n);

// Offset (from base) where physical line `line` starts, or -1 past the end. Lines are
// looked up in increasing order cheaply (each scan goes on from the last one).
int64_t raw_line_start(ScoreInput* input, int64_t line);

// Line feeds from offset to the end, plus one for a last line without one.
int64_t lines_from(const ScoreInput& input, int64_t offset);

// The first Ctrl-Z the reader meets from offset (the byte after a carriage return is
// taken as it is, so it is never one), or -1.
int64_t find_ctrl_z(const ScoreInput& input, int64_t offset);

// The first byte from offset that is text (not white space, a Ctrl-Z or a zero byte), or -1.
int64_t find_text(const ScoreInput& input, int64_t offset);

// Line feeds in [from, to).
int64_t line_feeds_between(const ScoreInput& input, int64_t from, int64_t to);

}  // namespace drumrender
