#include "driver/score_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/score_ahead.h"

namespace drumrender {

ScoreInput g_input;
char g_line[kLineBytes];

namespace {

// What next_raw_byte gives besides a byte (0 .. 255).
constexpr int kInputEnded = -1;   // the input ended (end of file, or a Ctrl-Z seen)
constexpr int kInputFailed = -2;  // the descriptor could not be read

// The next raw byte, kInputEnded or kInputFailed. The byte-by-byte reader calls it
// for every byte, so a byte in the buffer is taken without the call of a refill.
inline int next_raw_byte() {
  if (g_input.ended) return kInputEnded;
  if (g_input.pos >= g_input.len && !fill_input()) return g_input.failed ? kInputFailed : kInputEnded;
  return g_input.bytes[g_input.pos++];
}

// The byte-by-byte reader: reads one piece (up to and including a line feed, at
// most kLineChars characters) into g_line, terminated. A carriage return is dropped
// and the byte after it is taken as it is; a Ctrl-Z ends the input. Returns the
// characters read, or kPieceReadError.
long read_piece_slow(PieceInfo* info) {
  size_t count = 0;
  while (count < kLineChars) {
    int c = next_raw_byte();
    if (c == kInputFailed) return kPieceReadError;
    if (c == kInputEnded) break;
    ++info->raw;
    if (c == kCtrlZ) {
      g_input.ended = true;
      info->ctrl_z = true;
      break;
    }
    if (c == kCarriageReturn) {
      const int64_t cr_column = g_input.column + static_cast<int64_t>(info->raw) - 1;
      c = next_raw_byte();
      if (c == kInputFailed) return kPieceReadError;
      if (c != kLineFeed && info->cr_column == 0) info->cr_column = cr_column;
      if (c == kInputEnded) break;
      ++info->raw;
    }
    g_line[count++] = static_cast<char>(c);
    if (c == kLineFeed) break;
  }
  g_line[count] = '\0';
  return static_cast<long>(count);
}

}  // namespace

void input_open(int fd) {
  g_input.fd = fd;
  g_input.pos = 0;
  g_input.len = 0;
  g_input.ended = false;
  g_input.failed = false;
  g_input.line = 1;
  g_input.column = 1;
}

bool fill_input() {
  while (g_input.pos >= g_input.len) {
    if (g_input.ended || g_input.failed) return false;
    // The lines scanned so far go to the reading thread before a read that may
    // wait (a pipe from a program or a person), so none waits for more input.
    if (g_ahead_scanning) ahead_publish();
    const ssize_t got = ::read(g_input.fd, g_input.bytes, kInputBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      g_input.failed = true;
      return false;
    }
    if (got == 0) {
      g_input.ended = true;
      return false;
    }
    g_input.pos = 0;
    g_input.len = static_cast<size_t>(got);
  }
  return true;
}

long read_piece(PieceInfo* info) {
  *info = {g_input.line, g_input.column, 0, 0, false};
  long length = 0;
  const PlainLine plain = plain_line_in_buffer();
  if (plain.end != kNoLine) {
    // A plain line is copied whole; a CR LF line end becomes LF (the CR is dropped).
    const uint8_t* raw = g_input.bytes + g_input.pos;
    info->raw = plain.end + 1;
    const size_t chars = plain.end != 0 && raw[plain.end - 1] == kCarriageReturn ? plain.end - 1 : plain.end;
    std::memcpy(g_line, raw, chars);
    g_line[chars] = '\n';
    g_line[chars + 1] = '\0';
    g_input.pos += info->raw;
    length = static_cast<long>(chars + 1);
  } else {
    length = read_piece_slow(info);
    if (length <= 0) return length;
  }
  if (g_line[length - 1] == '\n') {
    ++g_input.line;
    g_input.column = 1;
  } else {
    g_input.column += static_cast<int64_t>(info->raw);
  }
  return length;
}

}  // namespace drumrender
