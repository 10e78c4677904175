// The checker's own parts (not for other rooms): the state of the one check in
// progress, shared by check.cpp (the passes), check_lines.cpp (what a line's text
// says) and check_hits.cpp (what its command does, the lost hits and the lanes).
//
// Limits: see check.h. Nothing here fails; out of memory is the verb's to catch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/check.h"
#include "check/score_input.h"
#include "common/drums.h"
#include "driver/score.h"
#include "samples/sample_table.h"

namespace drumrender::check_detail {

// Lines in increasing order, kept as ranges (at most kMaxLineRanges; later lines are
// only counted).
struct LineRanges {
  int64_t count = 0;
  int64_t unlisted = 0;
  std::vector<std::pair<int64_t, int64_t>> ranges;

  // Inline: every heard hit adds its line, and most extend the last range.
  void add(int64_t line) {
    ++count;
    if (!ranges.empty() && ranges.back().second + 1 >= line) {
      ranges.back().second = std::max(ranges.back().second, line);
    } else {
      add_range(line);
    }
  }
  void add_range(int64_t line);  // a range of its own, or counted as unlisted once they are all taken
  void append(const LineRanges& other);
  void clear();
  // "line 4", "lines 12-35, 40 and 12 more lines" (at most `shown` ranges).
  std::string text(size_t shown = 8) const;
};

// The diagnostics of one check: those about single lines are kept while there is
// room, the rest counted; the findings of the whole score are always kept.
struct Findings {
  CheckResult* result;
  bool full() const { return result->diagnostics.size() >= kMaxKeptDiagnostics; }
  // Whether a diagnostic of severity s that is certain to be made can be kept; counts it when not.
  bool room(Severity s) {
    if (result->diagnostics.size() < kMaxKeptDiagnostics) return true;
    ++result->dropped[static_cast<int>(s)];
    return false;
  }
  void add(int64_t line, int64_t column, Severity s, std::string message) {
    if (room(s)) result->diagnostics.push_back({line, column, s, std::move(message)});
  }
  void add_always(int64_t line, int64_t column, Severity s, std::string message) {
    result->diagnostics.push_back({line, column, s, std::move(message)});
  }
};

// A dispatched line with a known command, examined once it has been carried out.
struct PendingCommand {
  int64_t line;
  int64_t column;
  int64_t number_column;    // raw column of the first number
  const DrumCommand* drum;  // nullptr: len
  float numbers[3];
};

// What is known of one sample row's file.
struct SampleFacts {
  bool seen = false;                // its first hit has been explained
  const SampleRecord* record = nullptr;
  int32_t low = 0;                  // the record's smallest and largest values
  int32_t high = 0;
  // A volume found not to wrap the sample on its own (a score repeats its volumes).
  bool quiet_known = false;
  double quiet_volume = 0;
};

// A hit heard since the last len, for naming the lines that sound where the mix wraps.
struct RecentHit {
  int64_t line;
  int32_t start;
  int32_t length;
};

struct Checker {
  CheckResult* result = nullptr;
  Findings f{nullptr};
  CheckOptions options;
  ScoreInput* input = nullptr;
  const DrumCommand* row_drums[16] = {};  // by command row; nullptr for len
  bool has_pending = false;
  PendingCommand pending{};
  SampleFacts samples[kDrumCommandCount];
  // Lost hits: every non-silent hit since the last len, those before it, and this
  // stretch's hits that the output does not reach.
  int64_t lens = 0;
  LineRanges since_len;
  LineRanges erased;
  LineRanges past_output;
  LineRanges past_buffer;
  LineRanges before_zero;
  int64_t first_hit_line = 0;
  std::vector<RecentHit> recent;
  bool recent_overflow = false;
  // Times written as seconds.
  int64_t timed_hits = 0;
  float min_start_ms = 0;
  float max_start_ms = 0;
  float last_len_ms = 0;
  int32_t last_start = 0;  // where a line that makes no hit is drawn
  // The last unknown name and its message (a score repeats its mistakes).
  std::string unknown_name;
  std::string unknown_message;
  // A Ctrl-Z ended the input at or after this piece.
  bool ctrl_z = false;
  int64_t ctrl_z_line = 0;
  int64_t ctrl_z_column = 0;
};

// --- check_lines.cpp ---

// Everything one piece's text says; a dispatched known command is left in c.pending.
void examine_piece(Checker& c, const ScoreLineEvent& e);

// Text made safe to quote in a one-line message: control bytes become \t, \xNN.
std::string shown(std::string_view text, size_t limit = 40);
std::string quoted(std::string_view text);
std::string format_number(double v);
// "1.5 s", "10 s": seconds with at most three decimals.
std::string format_seconds(int64_t slots);

// --- check_hits.cpp ---

// Examines c.pending now that the dispatcher has carried it out.
void carry_out_pending(Checker& c);

// Adds a mark to a lane of the picture (kept, or merged into its column).
void add_to_lane(Checker& c, int lane, CheckHit&& hit);

// The lost hits, the missing len and times in seconds, once the whole score is known;
// settles every lane's hit states.
void finish_hits(Checker& c);

}  // namespace drumrender::check_detail
