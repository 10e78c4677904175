#include "driver/score.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/console.h"
#include "driver/dispatch.h"
#include "driver/run.h"
#include "driver/score_ahead.h"
#include "driver/score_input.h"
#include "driver/score_number.h"
#include "render/render.h"

namespace drumrender {

ScoreObserver score_observer = nullptr;

void print_line(const char* text) { say("%s\n", text); }

namespace {

// How carrying out a piece went on: the piece is done and the next one is read. It
// is none of the statuses read_score_from ends with, which end the reading loop.
constexpr int kScoreGoesOn = 3;
static_assert(kScoreGoesOn != kScoreEnd && kScoreGoesOn != kScoreNoSpace && kScoreGoesOn != kScoreReadError);

// A line without a space ends the score: says so (or has the reading thread say
// so, in its turn); returns the status the score ends with.
int stop_without_space() {
  if (g_ahead_scanning) {
    ahead_push({{}, -1, AheadKind::kNoSpace});
  } else {
    print_line("error : data missing");
  }
  return kScoreNoSpace;
}

// Carries out the piece in g_line (length characters) that read_piece took:
// reports it to the observer, then skips it, dispatches it or stops. Returns
// kScoreGoesOn or the status read_score_from ends with.
int carry_out(size_t length, const PieceInfo& info) {
  const bool line_ended = g_line[length - 1] == '\n';
  ScoreLineEvent event;
  if (score_observer != nullptr) {
    event.line = info.line;
    event.column = info.column;
    event.text = g_line;
    event.length = length;
    // Look at the byte after the piece: a Ctrl-Z there ends the input right after
    // it, and a piece that fills the line buffer is cut only if the line goes on.
    const bool more = !info.ctrl_z && !g_input.ended && fill_input();
    const bool ctrl_z_next = more && g_input.bytes[g_input.pos] == kCtrlZ;
    event.cut = length == kLineChars && !line_ended && more && !ctrl_z_next;
    event.cr_column = info.cr_column;
    event.ctrl_z = info.ctrl_z || ctrl_z_next;
    event.outcome = LineOutcome::kEmpty;
    event.space_pos = 0;
    event.numbers_read = 0;
    event.numbers[0] = event.numbers[1] = event.numbers[2] = 0.0F;
    event.scan_end = 0;
  }
  if (g_line[0] == '\n') {
    if (score_observer != nullptr) score_observer(event);
    return kScoreGoesOn;
  }
  // The first space, as strchr finds it (a zero byte ends the text); names are
  // short, so a plain loop beats the library's set-up.
  char* space = g_line;
  while (*space != ' ' && *space != '\0') ++space;
  if (*space == '\0') {
    if (score_observer != nullptr) {
      event.outcome = LineOutcome::kNoSpace;
      score_observer(event);
    }
    return stop_without_space();
  }
  float numbers[3];
  size_t scanned = 0;
  const int read = scan_three(space + 1, numbers, &scanned);
  if (score_observer != nullptr) {
    event.outcome = read == 3 ? LineOutcome::kDispatched : LineOutcome::kTooFewNumbers;
    event.space_pos = static_cast<size_t>(space - g_line);
    event.numbers_read = read;
    for (int i = 0; i < read; ++i) event.numbers[i] = numbers[i];
    event.scan_end = event.space_pos + 1 + scanned;
    score_observer(event);
  }
  if (read != 3) return kScoreGoesOn;
  *space = '\0';
  if (g_ahead_scanning) {
    const int row = command_row(g_line);
    if (row >= 0) ahead_push({{numbers[0], numbers[1], numbers[2]}, static_cast<int8_t>(row), AheadKind::kCommand});
    return kScoreGoesOn;
  }
  dispatch_command(g_line, numbers[0], numbers[1], numbers[2]);
  return kScoreGoesOn;
}

// The rows of the names met so far, by the name as a word (names of at most 7
// characters): command_row searches the table, and a score repeats a few names.
struct RowMemo {
  uint64_t word;
  int8_t row;
  bool known;
};
constexpr size_t kRowMemoSlots = 64;
constexpr int kRowMemoShift = 58;  // 64 - log2(kRowMemoSlots)
constexpr uint64_t kRowMemoHash = 0x9E3779B97F4A7C15ULL;
RowMemo g_row_memo[kRowMemoSlots];  // emptied by read_score_from

// command_row of the name text[0 .. length - 1] (the byte after it is overwritten
// with a zero when the table is searched); the eight bytes at text may be read
// whatever the length.
int row_of_name(char* text, size_t length) {
  if (length >= sizeof(uint64_t)) {
    text[length] = '\0';
    return command_row(text);
  }
  // The word is loaded before anything is written into it (a store of one byte
  // does not forward to a load of eight).
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  word &= (uint64_t{1} << (8 * length)) - 1;  // a plain line holds no zero byte, so words differ as names do
  RowMemo& memo = g_row_memo[(word * kRowMemoHash) >> kRowMemoShift];
  if (memo.known && memo.word == word) return memo.row;
  text[length] = '\0';
  const int row = command_row(text);
  memo = {word, static_cast<int8_t>(row), true};
  return row;
}

// Carries out, straight from the input buffer, every line it holds in full that
// plain_line takes: such a line reads the same in place as in the line buffer
// (its text ends at its line feed, or at the CR before it, which is white space to
// the scan as the line feed is). Returns kScoreGoesOn when the next line is not one
// of them (the caller reads it), or the status read_score_from ends with.
int carry_out_plain_lines() {
  for (;;) {
    PlainLine plain;
    char* const text = take_plain_line(&plain);
    if (text == nullptr) return kScoreGoesOn;
    const size_t end = plain.end;
    const size_t chars = end != 0 && text[end - 1] == '\r' ? end - 1 : end;  // before the line end
    if (chars == 0) continue;  // an empty line
    if (plain.space == kNoLine) return stop_without_space();
    // The numbers go straight into the next staged line (or a local); it counts
    // only once the line is taken.
    float local[3];
    float* const numbers = g_ahead_scanning ? ahead_staged_slot().numbers : local;
    // Three scans written out: each number of a score's lines has its own habits.
    const char* p = scan_number_before_line_feed(text + plain.space + 1, &numbers[0]);
    if (p == nullptr) continue;
    p = scan_number_before_line_feed(p, &numbers[1]);
    if (p == nullptr) continue;
    if (scan_number_before_line_feed(p, &numbers[2]) == nullptr) continue;
    const int row = row_of_name(text, plain.space);
    if (row < 0) continue;
    if (g_ahead_scanning) {
      AheadLine& line = ahead_staged_slot();
      line.row = static_cast<int8_t>(row);
      line.kind = AheadKind::kCommand;
      ahead_stage_taken();
    } else {
      dispatch_row(row, numbers[0], numbers[1], numbers[2]);
    }
  }
}

// The reading loop: carries out every line, or, scanning ahead, hands it over.
int read_lines() {
  for (;;) {
    if (score_observer == nullptr) {
      const int status = carry_out_plain_lines();
      if (status != kScoreGoesOn) return status;
    }
    PieceInfo info;
    const long length = read_piece(&info);
    if (length == kPieceReadError) {
      if (g_ahead_scanning) {
        ahead_push({{}, -1, AheadKind::kReadError});
      } else {
        say("Error: cannot read the score.\n");
      }
      return kScoreReadError;
    }
    if (length == 0) {
      if (g_ahead_scanning) {
        ahead_push({{}, -1, AheadKind::kEnd});
      } else {
        // Hits may still be rendering on other threads; the mix is complete only now.
        render_finish();
      }
      return kScoreEnd;
    }
    const int status = carry_out(static_cast<size_t>(length), info);
    if (status != kScoreGoesOn) return status;
  }
}

// The scanner's work on its thread: the reading loop, its lines handed over.
void scan_ahead() { read_lines(); }

// The reading thread's side: carries out the handed-over lines in order until the
// scanner's last one; returns how the score ended.
int carry_out_ahead() {
  for (;;) {
    const AheadBlock& block = ahead_take();
    int status = kScoreGoesOn;
    for (uint32_t i = 0; i < block.count && status == kScoreGoesOn; ++i) {
      const AheadLine& line = block.lines[i];
      switch (line.kind) {
        case AheadKind::kCommand:
          dispatch_row(line.row, line.numbers[0], line.numbers[1], line.numbers[2]);
          break;
        case AheadKind::kNoSpace:
          print_line("error : data missing");
          status = kScoreNoSpace;
          break;
        case AheadKind::kReadError:
          say("Error: cannot read the score.\n");
          status = kScoreReadError;
          break;
        case AheadKind::kEnd:
          render_finish();
          status = kScoreEnd;
          break;
      }
    }
    ahead_release();
    if (status != kScoreGoesOn) return status;
  }
}

}  // namespace

int read_score_from(int fd) {
  input_open(fd);
  for (RowMemo& memo : g_row_memo) memo.known = false;
  // A score that fills the first buffer is scanned ahead when there are threads
  // to spare; a short one is not worth starting a thread for.
  if (score_observer == nullptr && render_threads() > 1 && fill_input() && g_input.len == kInputBytes) {
    pthread_t scanner;
    if (ahead_start(scan_ahead, &scanner)) {
      const int status = carry_out_ahead();
      ahead_join(scanner);
      return status;
    }
  }
  return read_lines();
}

void read_score() {
  if (read_score_from(STDIN_FILENO) != kScoreEnd) fatal_exit(kExitBadInput);
}

}  // namespace drumrender
