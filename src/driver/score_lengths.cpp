#include "driver/score_lengths.h"

#include <algorithm>

#include "driver/dispatch.h"
#include "driver/score.h"
#include "driver/score_input.h"
#include "driver/score_number.h"

namespace drumrender {

namespace {

// The output length a "len" line with first number `ms` sets, as the dispatcher's
// "len" has it before the cut to the buffer; -1 when it sets none.
int64_t length_of_len(float ms) {
  int32_t length = 0;
  if (ms_to_samples(ms, &length) != 0) return -1;
  return std::max<int32_t>(length, 0);
}

// The reader's loop with only the "len" lines' first numbers kept (into *largest).
// A line counts only with three numbers after its first space, as in the reader;
// its name is looked up first, so that the numbers of other lines are not scanned.
// Returns how the score ended.
int read_lengths(int64_t* largest) {
  const int len_row = command_row("len");
  for (;;) {
    PlainLine plain;
    while (char* const text = take_plain_line(&plain)) {
      const size_t end = plain.end;
      const size_t chars = end != 0 && text[end - 1] == '\r' ? end - 1 : end;  // before the line end
      if (chars == 0) continue;  // an empty line
      if (plain.space == kNoLine) return kScoreNoSpace;
      text[plain.space] = '\0';  // the name ends there; the numbers start after it
      if (command_row(text) != len_row) continue;
      float numbers[3];
      const char* p = text + plain.space + 1;
      int read = 0;
      while (read < 3 && (p = scan_number_before_line_feed(p, &numbers[read])) != nullptr) ++read;
      if (read == 3) *largest = std::max(*largest, length_of_len(numbers[0]));
    }
    PieceInfo info;
    const long length = read_piece(&info);
    if (length == kPieceReadError) return kScoreReadError;
    if (length == 0) return kScoreEnd;
    if (g_line[0] == '\n') continue;
    char* space = g_line;
    while (*space != ' ' && *space != '\0') ++space;
    if (*space == '\0') return kScoreNoSpace;
    *space = '\0';
    if (command_row(g_line) != len_row) continue;
    float numbers[3];
    if (scan_three(space + 1, numbers) == 3) *largest = std::max(*largest, length_of_len(numbers[0]));
  }
}

}  // namespace

int64_t score_largest_len(int fd, int* status) {
  input_open(fd);
  int64_t largest = 0;
  const int how = read_lengths(&largest);
  if (status != nullptr) *status = how;
  return largest;
}

}  // namespace drumrender
