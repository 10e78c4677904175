// Score input: the buffered bytes of the score's descriptor and their splitting
// into pieces (a line, or a kLineChars-character piece of a longer one).
//
// The score streams through one fixed input buffer (kInputBytes) and the line
// buffer (kLineBytes), so a score of any length is read in constant memory. A
// carriage return is dropped and the byte after it taken unchanged; a Ctrl-Z ends
// the input. A piece is read into the line buffer by read_piece, or, when it is a
// plain line (plain_line: whole in the buffer, no CR but one before its line feed,
// no Ctrl-Z, no zero byte), taken where it lies by take_plain_line; both give such
// a line the same text. Failure values: read_piece returns kPieceReadError when the
// descriptor cannot be read (the input then counts as ended), 0 at the end of the
// input; take_plain_line returns nullptr when the next line is not plain.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "driver/score.h"

namespace drumrender {

constexpr int kLineFeed = 10;
constexpr int kCarriageReturn = 13;
constexpr int kCtrlZ = 26;

constexpr size_t kInputBytes = 65536;
// Bytes after the input buffer that plain_line's 16-byte loads may touch; it looks
// only at the bytes below the buffer's end.
constexpr size_t kInputPad = 16;

// Buffered reader over one descriptor.
struct ScoreInput {
  int fd;
  size_t pos;
  size_t len;
  bool ended;   // end of file or Ctrl-Z seen: nothing more is read
  bool failed;  // a read failed while looking ahead; the next read_piece reports it
  int64_t line;    // physical line (1-based) of the next raw byte
  int64_t column;  // raw column (1-based) of the next raw byte in its line
  uint8_t bytes[kInputBytes + kInputPad];
};

extern ScoreInput g_input;
extern char g_line[kLineBytes];  // the piece read_piece read, then a zero byte

// Where and how read_piece took one piece.
struct PieceInfo {
  int64_t line;       // physical line (1-based) where the piece starts
  int64_t column;     // raw column (1-based) where the piece starts
  size_t raw;         // raw bytes consumed (CRs and a final Ctrl-Z included)
  int64_t cr_column;  // first dropped CR not directly before the line feed; 0 when none
  bool ctrl_z;        // a Ctrl-Z ended the input inside the piece
};

constexpr long kPieceReadError = -1;  // read_piece: the descriptor could not be read

// Starts reading fd from its current position, at line 1, column 1.
void input_open(int fd);

// Refills the input buffer when it is used up; false at the end of the input or on
// a read error (then g_input.failed is set). Hands the lines scanned ahead over
// before a read, which may wait.
bool fill_input();

// Reads the next piece into g_line (terminated) and fills info; returns its length,
// 0 at the end of the input, or kPieceReadError.
long read_piece(PieceInfo* info);

constexpr size_t kNoLine = SIZE_MAX;  // no such index: no line feed, or no space before it

// Where a plain line ends: the index of its line feed, and of its first space
// (kNoLine when none stands before the line feed).
struct PlainLine {
  size_t end;
  size_t space;
};

constexpr PlainLine kNotPlain{kNoLine, kNoLine};  // the line is not plain, or not whole in the window

// plain_line one byte at a time: the reference, and the branch of a build without SSE2.
inline PlainLine plain_line_scalar(const uint8_t* start, size_t limit) {
  size_t space = kNoLine;
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t c = start[i];
    if (c == ' ') {
      if (space == kNoLine) space = i;
    } else if (c == kLineFeed) {
      return {i, space};
    } else if (c == 0 || c == kCtrlZ || (c == kCarriageReturn && !(i + 1 < limit && start[i + 1] == kLineFeed))) {
      return kNotPlain;
    }
  }
  return kNotPlain;
}

#if defined(__SSE2__)
// plain_line sixteen bytes at a time: one pass finds the line feed, the first space
// and the bytes that make a line not plain. Reads up to 15 bytes past limit.
inline PlainLine plain_line_sse2(const uint8_t* start, size_t limit) {
  constexpr size_t kChunk = 16;
  constexpr uint32_t kLastByte = 1U << (kChunk - 1);
  size_t space = kNoLine;
  bool carried_cr = false;  // a CR in the last byte of the chunk before
  for (size_t i = 0; i < limit; i += kChunk) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + i));
    const auto equal = [bytes](int c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(c))); };
    const auto line_feeds = static_cast<uint32_t>(_mm_movemask_epi8(equal(kLineFeed)));
    const auto specials = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(equal(kCarriageReturn), equal(kCtrlZ)), equal(0))));
    if (space == kNoLine) {
      const auto spaces = static_cast<uint32_t>(_mm_movemask_epi8(equal(' ')));
      if (spaces != 0) space = i + static_cast<size_t>(std::countr_zero(spaces));
    }
    if (line_feeds != 0) {
      const auto at = static_cast<unsigned>(std::countr_zero(line_feeds));
      const size_t end = i + at;
      if (end >= limit || (carried_cr && at != 0)) return kNotPlain;
      const uint32_t before = specials & ((1U << at) - 1);
      if (before != 0 && !(before == 1U << (at - 1) && start[end - 1] == kCarriageReturn)) return kNotPlain;
      return {end, space < end ? space : kNoLine};
    }
    if (carried_cr) return kNotPlain;
    if (specials != 0) {
      // Only a CR in the chunk's last byte may still stand right before a line feed.
      if (specials != kLastByte || start[i + kChunk - 1] != kCarriageReturn) return kNotPlain;
      carried_cr = true;
    }
  }
  return kNotPlain;
}
#endif

// The line at start when its line feed lies in start[0 .. limit - 1] and no
// carriage return, Ctrl-Z or zero byte stands before it (apart from a CR right
// before the line feed); kNotPlain otherwise. May read up to 15 bytes past limit
// (inside the input buffer's pad) and ignores them.
inline PlainLine plain_line(const uint8_t* start, size_t limit) {
#if defined(__SSE2__)
  return plain_line_sse2(start, limit);
#else
  return plain_line_scalar(start, limit);
#endif
}

// plain_line of the next line in the input buffer, without reading more input:
// kNotPlain when the input has ended or the buffer is used up.
inline PlainLine plain_line_in_buffer() {
  if (g_input.ended || g_input.pos >= g_input.len) return kNotPlain;
  return plain_line(g_input.bytes + g_input.pos, std::min(g_input.len - g_input.pos, kLineChars));
}

// Takes the next line where it lies in the input buffer when it is plain (reading
// more input first when the buffer is used up): returns its first byte and sets
// *plain, the input then stands on the next line; nullptr when the next line is
// not plain or the input has ended (read_piece reads it).
inline char* take_plain_line(PlainLine* plain) {
  if (g_input.pos >= g_input.len && !fill_input()) return nullptr;
  uint8_t* const start = g_input.bytes + g_input.pos;
  *plain = plain_line_in_buffer();
  if (plain->end == kNoLine) return nullptr;
  g_input.pos += plain->end + 1;
  ++g_input.line;
  g_input.column = 1;
  return reinterpret_cast<char*>(start);
}

}  // namespace drumrender
