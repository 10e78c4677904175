#include "driver/score.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "driver/dispatch.h"
#include "driver/run.h"

namespace drumrender {

namespace {

constexpr int kLineFeed = 10;
constexpr int kCarriageReturn = 13;
constexpr int kCtrlZ = 26;
constexpr int kEnd = -1;        // input ended (end of file or Ctrl-Z)
constexpr int kReadError = -2;  // the input could not be read

constexpr size_t kInputBytes = 65536;

// Buffered reader over one descriptor. The score streams through these fixed
// buffers, so a score of any length runs in constant memory.
struct ScoreInput {
  int fd;
  size_t pos;
  size_t len;
  bool ended;  // end of file or Ctrl-Z seen: nothing more is read
  uint8_t bytes[kInputBytes];
};

ScoreInput g_input;
char g_line[kLineBytes];
char g_number_text[kLineBytes];  // a matched number, terminated for strtof

// The next raw byte, kEnd or kReadError.
int next_raw_byte() {
  if (g_input.ended) return kEnd;
  while (g_input.pos >= g_input.len) {
    const ssize_t got = ::read(g_input.fd, g_input.bytes, kInputBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kReadError;
    }
    if (got == 0) {
      g_input.ended = true;
      return kEnd;
    }
    g_input.pos = 0;
    g_input.len = static_cast<size_t>(got);
  }
  return g_input.bytes[g_input.pos++];
}

// The next character of the text stream: a carriage return is dropped and the byte
// after it is taken as it is; a Ctrl-Z ends the input.
int next_char() {
  int c = next_raw_byte();
  if (c == kCtrlZ) {
    g_input.ended = true;
    return kEnd;
  }
  if (c == kCarriageReturn) c = next_raw_byte();
  return c;
}

// Reads one line (up to and including a line feed, at most kLineChars characters)
// into g_line, terminated; returns the characters read, or -1 on a read error.
long read_line() {
  size_t count = 0;
  while (count < kLineChars) {
    const int c = next_char();
    if (c == kReadError) return -1;
    if (c == kEnd) break;
    g_line[count++] = static_cast<char>(c);
    if (c == kLineFeed) break;
  }
  g_line[count] = '\0';
  return static_cast<long>(count);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_digits(const char* text, size_t pos) {
  while (is_digit(text[pos])) ++pos;
  return pos;
}

}  // namespace

void print_line(const char* text) { say("%s\n", text); }

size_t scan_number(const char* text, float* value) {
  size_t pos = 0;
  while (is_space(text[pos])) ++pos;
  const size_t start = pos;
  if (text[pos] == '+' || text[pos] == '-') ++pos;
  const size_t int_end = skip_digits(text, pos);
  size_t digits = int_end - pos;
  pos = int_end;
  if (text[pos] == '.') {
    const size_t frac_end = skip_digits(text, pos + 1);
    digits += frac_end - (pos + 1);
    pos = frac_end;
  }
  if (digits == 0) return 0;
  // An exponent counts only when at least one digit follows the letter and its sign.
  if (text[pos] == 'e' || text[pos] == 'E') {
    size_t exp = pos + 1;
    if (text[exp] == '+' || text[exp] == '-') ++exp;
    if (is_digit(text[exp])) pos = skip_digits(text, exp);
  }
  const size_t length = pos - start;
  std::memcpy(g_number_text, text + start, length);
  g_number_text[length] = '\0';
  // The matched text is plain decimal, so strtof rounds it once, correctly.
  *value = std::strtof(g_number_text, nullptr);
  return pos;
}

int scan_three(const char* text, float numbers[3]) {
  int read = 0;
  while (read < 3) {
    const size_t used = scan_number(text, &numbers[read]);
    if (used == 0) break;
    text += used;
    ++read;
  }
  return read;
}

int read_score_from(int fd) {
  g_input.fd = fd;
  g_input.pos = 0;
  g_input.len = 0;
  g_input.ended = false;
  for (;;) {
    const long count = read_line();
    if (count < 0) {
      say("Error: cannot read the score.\n");
      return kScoreReadError;
    }
    if (count == 0) return kScoreEnd;
    if (g_line[0] == '\n') continue;
    char* space = std::strchr(g_line, ' ');
    if (space == nullptr) {
      print_line("error : data missing");
      return kScoreNoSpace;
    }
    float numbers[3];
    if (scan_three(space + 1, numbers) != 3) continue;
    *space = '\0';
    dispatch_command(g_line, numbers[0], numbers[1], numbers[2]);
  }
}

void read_score() {
  if (read_score_from(STDIN_FILENO) != kScoreEnd) fatal_exit(kExitUsage);
}

}  // namespace drumrender
