#include "driver/score_number.h"

#include <cstdlib>
#include <cstring>

namespace drumrender {

namespace {

char g_number_text[kLineBytes];  // a matched number, terminated for strtof

}  // namespace

namespace number_detail {

// Out of line: the common numbers never get here, and the copy would only bloat
// the scanner where it is inlined. The matched text is plain decimal, so strtof
// rounds it once, correctly.
[[gnu::noinline]] float strtof_of(const char* text, size_t length) {
  std::memcpy(g_number_text, text, length);
  g_number_text[length] = '\0';
  return std::strtof(g_number_text, nullptr);
}

}  // namespace number_detail

size_t scan_number(const char* text, float* value) {
  const char* end = number_detail::scan_decimal<number_detail::kSpaceClass>(text, value);
  return end == nullptr ? 0 : static_cast<size_t>(end - text);
}

size_t scan_number_in_line(const char* text, float* value) {
  const char* end = scan_number_before_line_feed(text, value);
  return end == nullptr ? 0 : static_cast<size_t>(end - text);
}

int scan_three(const char* text, float numbers[3], size_t* end) {
  int read = 0;
  size_t pos = 0;
  while (read < 3) {
    const size_t used = scan_number(text + pos, &numbers[read]);
    if (used == 0) break;
    pos += used;
    ++read;
  }
  if (end != nullptr) *end = pos;
  return read;
}

}  // namespace drumrender
