#include "common/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace drumrender {

namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstC1 = 0x80;
constexpr unsigned char kLastC1 = 0x9F;
// The longest shown form of one character, \uNNNN, with the terminator snprintf adds.
constexpr size_t kMaxPieceBytes = 8;

// The length of the valid UTF-8 sequence of two or more bytes that starts at
// text[i], with its code point in *code; 0 when none starts there (an ASCII byte,
// a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t utf8_sequence(std::string_view text, size_t i, uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned char low = 0x80;   // the range of the second byte, which rules out
  unsigned char high = 0xBF;  // overlong forms, surrogates and code points past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  uint32_t value = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  *code = value;
  return length;
}

// A code point that acts on a terminal or reorders the line around it.
bool is_hidden_control(uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// The shown form of the character at text[i] into piece (kMaxPieceBytes, not
// terminated); returns its length and sets *step to the bytes of text it stands for.
size_t escape_char(std::string_view text, size_t i, char* piece, size_t* step) {
  const auto c = static_cast<unsigned char>(text[i]);
  uint32_t code = 0;
  const size_t length = c >= kFirstC1 ? utf8_sequence(text, i, &code) : 0;
  *step = length > 0 ? length : 1;
  if (length > 0 && is_hidden_control(code)) {
    return static_cast<size_t>(std::snprintf(piece, kMaxPieceBytes, "\\u%04X", static_cast<unsigned>(code)));
  }
  if (length > 0) {
    std::memcpy(piece, text.data() + i, length);
    return length;
  }
  if (c == '\t') {
    std::memcpy(piece, "\\t", 2);
    return 2;
  }
  if (c < 0x20 || c == kDelete || (c >= kFirstC1 && c <= kLastC1)) {
    return static_cast<size_t>(std::snprintf(piece, kMaxPieceBytes, "\\x%02X", static_cast<unsigned>(c)));
  }
  piece[0] = static_cast<char>(c);
  return 1;
}

// A byte that is shown as it is and begins no longer sequence.
bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < kDelete; }

}  // namespace

size_t escape_text(std::string_view text, size_t limit, std::string* out) {
  size_t i = 0;
  char piece[kMaxPieceBytes];
  while (i < text.size()) {
    // Printable ASCII shows as itself: a run of it goes out in one append (a message
    // is mostly such text, and appending it a byte at a time was the most of its cost).
    size_t run = i;
    const size_t run_limit = std::min(text.size(), limit);
    while (run < run_limit && is_plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out->append(text.data() + i, run - i);
      i = run;
      continue;
    }
    size_t step = 0;
    const size_t n = escape_char(text, i, piece, &step);
    if (step > limit - i) break;  // i never passes limit
    out->append(piece, n);
    i += step;
  }
  return i;
}

std::string escaped(std::string_view text) {
  std::string out;
  escape_text(text, text.size(), &out);
  return out;
}

size_t escape_to_buffer(std::string_view text, char* out, size_t out_bytes) {
  if (out_bytes == 0) return 0;
  size_t used = 0;
  char piece[kMaxPieceBytes];
  for (size_t i = 0; i < text.size();) {
    size_t step = 0;
    const size_t n = escape_char(text, i, piece, &step);
    if (n >= out_bytes - used) break;  // room is kept for the terminator
    std::memcpy(out + used, piece, n);
    used += n;
    i += step;
  }
  out[used] = '\0';
  return used;
}

}  // namespace drumrender
