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
bool score_observer_sees_comments = true;

void print_line(const char* text) { say("%s\n", text); }

namespace {

// How carrying out a piece went on: the piece is done and the next one is read. It
// is none of the statuses read_score_from ends with, which end the reading loop.
constexpr int kScoreGoesOn = 3;
static_assert(kScoreGoesOn != kScoreEnd && kScoreGoesOn != kScoreNoSpace && kScoreGoesOn != kScoreReadError);

// How the score ends at an end of this kind (kNoSpace, kReadError, kEnd).
constexpr int end_status(AheadKind how) {
  return how == AheadKind::kNoSpace ? kScoreNoSpace : how == AheadKind::kReadError ? kScoreReadError : kScoreEnd;
}

// The reading thread's part of an end of the score: says why it stops, or, at the
// end of the input, has the hits still rendering on other threads finished (the
// mix is complete only then); returns how the score ends.
int end_score(AheadKind how) {
  switch (how) {
    case AheadKind::kNoSpace:
      print_line("error : data missing");
      break;
    case AheadKind::kReadError:
      say("Error: cannot read the score.\n");
      break;
    case AheadKind::kEnd:
      render_finish();
      break;
    case AheadKind::kCommand:
      return kScoreGoesOn;
  }
  return end_status(how);
}

// Ends the score (kNoSpace, kReadError, kEnd), or, scanning ahead, hands the end
// over to the reading thread in the ring in use (a piece without a space says its
// end itself); returns how the score ends.
int reach_end(AheadKind how) {
  if (!g_ahead_scanning) return end_score(how);
  if (!g_ahead_pieces) {
    ahead_push({{}, -1, how});
  } else if (how != AheadKind::kNoSpace) {
    ahead_push_piece(ScoreLineEvent{}, how);
  }
  return end_status(how);
}

// Shows the piece to the observer, or, scanning ahead, hands it over to the reading
// thread, which shows it and carries it out.
void observe(const ScoreLineEvent& event) {
  if (g_ahead_scanning) {
    ahead_push_piece(event, AheadKind::kCommand);
  } else {
    score_observer(event);
  }
}

// A line without a space ends the score: says so (or has the reading thread say
// so, in its turn); returns the status the score ends with.
int stop_without_space() { return reach_end(AheadKind::kNoSpace); }

// What the observer is told of the input after a piece: whether more follows and
// whether a Ctrl-Z comes next (it ends the input right after the piece).
struct PastPiece {
  bool more;
  bool ctrl_z_next;
};

// Carries out the piece at text (length characters, then a zero byte) that read_piece
// or the observed in-place reader took: reports it to the observer, then skips it,
// dispatches it or stops. past matters only while an observer is set; in_line says
// the text lies in the input buffer (its numbers are scanned up to the line feed),
// where plain_line has found its first space (`space`, kNoLine when none). Returns
// kScoreGoesOn or the status read_score_from ends with.
int carry_out(char* text, size_t length, const PieceInfo& info, PastPiece past, bool in_line, size_t space = kNoLine);

// The rows of the names met so far// The rows of the names met so far, by the name as a word (names of at most 7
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

// command_row of the name text[0 .. length - 1] (no zero byte in it), the text left
// as it is: the observer sees the line before it is carried out. The eight bytes at
// text may be read whatever the length.
[[gnu::always_inline]] inline int row_of_name_unchanged(const char* text, size_t length) {
  if (length >= sizeof(uint64_t)) return -1;  // no command name is that long
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  word &= (uint64_t{1} << (8 * length)) - 1;
  RowMemo& memo = g_row_memo[(word * kRowMemoHash) >> kRowMemoShift];
  if (memo.known && memo.word == word) return memo.row;
  char name[sizeof(uint64_t)] = {};
  for (size_t i = 0; i < length; ++i) name[i] = text[i];
  const int row = command_row(name);
  memo = {word, static_cast<int8_t>(row), true};
  return row;
}

// scan_three for a text that its line feed ends (the in-place reader's): the same
// numbers and end, the scanner inlined.
int scan_three_in_line(const char* text, float numbers[3], size_t* end) {
  const char* p = text;
  int read = 0;
  while (read < 3) {
    const char* next = scan_number_before_line_feed(p, &numbers[read]);
    if (next == nullptr) break;
    p = next;
    ++read;
  }
  *end = static_cast<size_t>(p - text);
  return read;
}

int carry_out(char* text, size_t length, const PieceInfo& info, PastPiece past, bool in_line, size_t space_at) {
  const bool line_ended = text[length - 1] == '\n';
  ScoreLineEvent event;
  if (score_observer != nullptr) {
    event.line = info.line;
    event.column = info.column;
    event.text = text;
    event.length = length;
    // A piece that fills the line buffer is cut only if the line goes on.
    event.cut = length == kLineChars && !line_ended && past.more && !past.ctrl_z_next;
    event.cr_column = info.cr_column;
    event.ctrl_z = info.ctrl_z || past.ctrl_z_next;
    event.outcome = LineOutcome::kEmpty;
    event.space_pos = 0;
    event.numbers_read = 0;
    event.numbers[0] = event.numbers[1] = event.numbers[2] = 0.0F;
    event.scan_end = 0;
    event.row = -1;
  }
  if (text[0] == '\n') {
    if (score_observer != nullptr) observe(event);
    return kScoreGoesOn;
  }
  // The first space, as strchr finds it (a zero byte ends the text); names are
  // short, so a plain loop beats the library's set-up.
  char* space = text;
  if (!in_line) {
    while (*space != ' ' && *space != '\0') ++space;
  } else {
    space = text + (space_at == kNoLine ? length : space_at);  // no space: the zero byte after the line feed
  }
  if (*space == '\0') {
    if (score_observer != nullptr) {
      event.outcome = LineOutcome::kNoSpace;
      observe(event);
    }
    return stop_without_space();
  }
  float numbers[3];
  size_t scanned = 0;
  const int read = in_line ? scan_three_in_line(space + 1, numbers, &scanned) : scan_three(space + 1, numbers, &scanned);
  if (score_observer != nullptr) {
    event.outcome = read == 3 ? LineOutcome::kDispatched : LineOutcome::kTooFewNumbers;
    event.space_pos = static_cast<size_t>(space - text);
    event.numbers_read = read;
    for (int i = 0; i < read; ++i) event.numbers[i] = numbers[i];
    event.scan_end = event.space_pos + 1 + scanned;
    event.row = row_of_name_unchanged(text, event.space_pos);
    observe(event);
    // Scanning ahead, the reading thread carries the piece out after showing it.
    if (!g_ahead_scanning && read == 3 && event.row >= 0) dispatch_row(event.row, numbers[0], numbers[1], numbers[2]);
    return kScoreGoesOn;
  }
  if (read != 3) return kScoreGoesOn;
  *space = '\0';
  if (g_ahead_scanning) {
    const int row = command_row(text);
    if (row >= 0) ahead_push({{numbers[0], numbers[1], numbers[2]}, static_cast<int8_t>(row), AheadKind::kCommand});
    return kScoreGoesOn;
  }
  dispatch_command(text, numbers[0], numbers[1], numbers[2]);
  return kScoreGoesOn;
}

// Scanning ahead with an observer: hands over the plain line at text (its line feed
// at plain.end) as carry_out would show it to the observer, packed straight into the
// staged block. Returns kScoreGoesOn, or kScoreNoSpace for a line without a space
// (the reading thread says so).
int hand_over_plain_line(const char* text, const PlainLine& plain, const PieceInfo& info, bool ctrl_z_next) {
  float numbers[3] = {0.0F, 0.0F, 0.0F};
  size_t space_pos = 0;
  size_t scan_end = 0;
  int row = -1;
  int read = 0;
  LineOutcome outcome = LineOutcome::kEmpty;
  if (plain.end != 0 && plain.space == kNoLine) {
    outcome = LineOutcome::kNoSpace;
  } else if (plain.end != 0) {
    float scanned_numbers[3];
    size_t scanned = 0;
    read = scan_three_in_line(text + plain.space + 1, scanned_numbers, &scanned);
    outcome = read == 3 ? LineOutcome::kDispatched : LineOutcome::kTooFewNumbers;
    space_pos = plain.space;
    scan_end = plain.space + 1 + scanned;
    for (int i = 0; i < read; ++i) numbers[i] = scanned_numbers[i];
    row = row_of_name_unchanged(text, plain.space);
  }
  ahead_stage_piece(info.line, numbers, plain.end + 1, space_pos, scan_end, row,
                    ahead_piece_bits(outcome, read, false, ctrl_z_next), text, info.column, 0);
  return outcome == LineOutcome::kNoSpace ? kScoreNoSpace : kScoreGoesOn;
}

// Carries out, while an observer is set, every line the input buffer holds in full
// that plain_line takes, without a CR before its line feed, and whose next byte is
// in the buffer too (the observer is told whether that byte is a Ctrl-Z): such a
// line's text where it lies is what read_piece would copy, once a zero byte stands
// after its line feed. That byte is the next line's first; it is put back after the
// line is carried out. Returns kScoreGoesOn when the next line is not one of them
// (read_piece reads it), or the status read_score_from ends with.
int carry_out_observed_plain_lines() {
  for (;;) {
    const PlainLine plain = plain_line_in_buffer();
    if (plain.end == kNoLine) return kScoreGoesOn;
    const size_t next = g_input.pos + plain.end + 1;
    char* const text = reinterpret_cast<char*>(g_input.bytes + g_input.pos);
    if (next >= g_input.len || (plain.end != 0 && text[plain.end - 1] == '\r')) return kScoreGoesOn;
    const PieceInfo info{g_input.line, g_input.column, plain.end + 1, 0, false};
    g_input.pos = next;
    ++g_input.line;
    g_input.column = 1;
    const uint8_t kept = g_input.bytes[next];
    if (!score_observer_sees_comments && text[0] == '#' && plain.space != kNoLine && kept != kCtrlZ) continue;
    // Handed over, the line is copied up to its line feed and needs no zero byte here.
    if (g_ahead_pieces) {
      const int status = hand_over_plain_line(text, plain, info, kept == kCtrlZ);
      if (status != kScoreGoesOn) return status;
      continue;
    }
    g_input.bytes[next] = 0;
    const int status = carry_out(text, plain.end + 1, info, {true, kept == kCtrlZ}, true, plain.space);
    g_input.bytes[next] = kept;
    if (status != kScoreGoesOn) return status;
  }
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
    const int plain_status = score_observer == nullptr ? carry_out_plain_lines() : carry_out_observed_plain_lines();
    if (plain_status != kScoreGoesOn) return plain_status;
    PieceInfo info;
    const long length = read_piece(&info);
    if (length == kPieceReadError) return reach_end(AheadKind::kReadError);
    if (length == 0) return reach_end(AheadKind::kEnd);
    // The observer is told of the byte after the piece (reading more input for it).
    PastPiece past{false, false};
    if (score_observer != nullptr) {
      past.more = !info.ctrl_z && !g_input.ended && fill_input();
      past.ctrl_z_next = past.more && g_input.bytes[g_input.pos] == kCtrlZ;
    }
    const int status = carry_out(g_line, static_cast<size_t>(length), info, past, false);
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
        case AheadKind::kReadError:
        case AheadKind::kEnd:
          status = end_score(line.kind);
          break;
      }
    }
    ahead_release();
    if (status != kScoreGoesOn) return status;
  }
}

// The reading thread's side while the scanner hands over pieces: shows each to the
// observer, then carries it out, in order, until the scanner's last one; returns
// how the score ended.
int carry_out_pieces() {
  for (;;) {
    const AheadPieceBlock& block = ahead_take_pieces();
    int status = kScoreGoesOn;
    size_t text_at = 0;
    for (uint32_t i = 0; i < block.count && status == kScoreGoesOn; ++i) {
      const AheadKind kind = block.pieces[i].kind;
      if (kind != AheadKind::kCommand) {
        status = end_score(kind);
        continue;
      }
      ScoreLineEvent event;
      ahead_piece_event(block, i, &text_at, &event);
      score_observer(event);
      if (event.outcome == LineOutcome::kNoSpace) {
        status = end_score(AheadKind::kNoSpace);
      } else if (event.outcome == LineOutcome::kDispatched && event.row >= 0) {
        dispatch_row(event.row, event.numbers[0], event.numbers[1], event.numbers[2]);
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
  // With an observer, the scanner hands over whole pieces (their events and text).
  if (render_threads() > 1 && fill_input() && g_input.len == kInputBytes) {
    const bool pieces = score_observer != nullptr;
    pthread_t scanner;
    if (pieces ? ahead_start_pieces(scan_ahead, &scanner) : ahead_start(scan_ahead, &scanner)) {
      const int status = pieces ? carry_out_pieces() : carry_out_ahead();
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
