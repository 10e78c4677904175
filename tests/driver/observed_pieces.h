// What the score reader's observer is shown, recorded piece by piece for the
// reader's tests (observe runs the reader over bytes from a scratch file).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/dispatch.h"
#include "driver/run.h"
#include "driver/score.h"
#include "e2e/run_binary.h"
#include "render/render.h"

namespace drumrender {

// Everything the observer saw of one piece, with its text copied.
struct Seen {
  int64_t line, column;
  std::string text;
  bool cut;
  int64_t cr_column;
  bool ctrl_z;
  LineOutcome outcome;
  size_t space_pos;
  int numbers_read;
  std::vector<float> numbers;
  size_t scan_end;
  int row = -1;  // the tables leave it out: rows_of_names fills it in
  bool operator==(const Seen&) const = default;
};

// The row a piece's name must be reported with: command_row of the text before its
// first space, for a piece that has one.
inline void rows_of_names(std::vector<Seen>* pieces) {
  for (Seen& p : *pieces) {
    const bool named = p.outcome == LineOutcome::kTooFewNumbers || p.outcome == LineOutcome::kDispatched;
    p.row = named ? command_row(p.text.substr(0, p.space_pos).c_str()) : -1;
  }
}

inline std::vector<Seen>* g_seen = nullptr;

inline void record_piece(const ScoreLineEvent& e) {
  const bool parsed = e.outcome == LineOutcome::kTooFewNumbers || e.outcome == LineOutcome::kDispatched;
  g_seen->push_back({e.line, e.column, std::string(e.text, e.length), e.cut, e.cr_column, e.ctrl_z, e.outcome,
                     parsed ? e.space_pos : 0, e.numbers_read, std::vector<float>(e.numbers, e.numbers + e.numbers_read),
                     parsed ? e.scan_end : 0, e.row});
}

inline std::string describe(const std::vector<Seen>& pieces) {
  std::string out;
  for (const Seen& p : pieces) {
    out += std::to_string(p.line) + ":" + std::to_string(p.column) + " len=" + std::to_string(p.text.size()) +
           " cut=" + std::to_string(p.cut) + " cr=" + std::to_string(p.cr_column) + " z=" + std::to_string(p.ctrl_z) +
           " outcome=" + std::to_string(static_cast<int>(p.outcome)) + " space=" + std::to_string(p.space_pos) +
           " n=" + std::to_string(p.numbers_read) + " end=" + std::to_string(p.scan_end) + "\n";
  }
  return out;
}

// Runs the reader over bytes with the observer set, after a reset when asked;
// returns its status and the pieces.
inline int observe_with(const std::string& bytes, std::vector<Seen>* seen, bool reset) {
  if (reset) reset_process_state();
  render_reset();
  const std::string dir = drumtest::make_scratch_dir();
  const std::string path = dir + "/score";
  drumtest::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  g_seen = seen;
  score_observer = record_piece;
  const int status = read_score_from(fd);
  reset_process_state();
  EXPECT_EQ(score_observer, nullptr);  // the reset clears the observer
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return status;
}

inline int observe(const std::string& bytes, std::vector<Seen>* seen) { return observe_with(bytes, seen, true); }

// observe with the reader's flags as the caller set them.
inline int observe_keeping_flags(const std::string& bytes, std::vector<Seen>* seen) {
  return observe_with(bytes, seen, false);
}

}  // namespace drumrender
