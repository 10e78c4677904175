// Score checker: reads a score exactly as drumrender does (the engine's reader, with
// an observer on every line, the engine's dispatcher, voices and sample loader) and
// explains everything that drumrender does silently: lines it stops on or skips,
// unknown names, hits that are erased or never heard, where the mix wraps around
// 16 bits, sample files that are missing or will sound wrong, and input quirks.
//
// The score is read from a descriptor as it goes, never held whole: each line is
// examined as the reader hands it over, and only what can still matter is kept
// (counts and line ranges of lost hits, a few thousand hits a lane for the
// picture, merged by column beyond that). After check_score the mix buffer and the
// output length hold exactly what drumrender would write. Where the mix wraps is
// found exactly with a bounded window of wide sums (check/wrap_scan.h), for which
// the score may be read again: the descriptor must be a regular file, or it is
// first copied into a temporary file (at most kMaxInputBytes). The engine's log goes
// to CheckOptions::log (or is kept, capped, in CheckResult::log); the console is
// restored afterwards. Samples are loaded with the kit folder as the current
// directory, and the working directory is restored. The drums, their titles and
// their chart lanes are those of the drum table (common/drums.h).
//
// Limits: at most kMaxKeptDiagnostics diagnostics about single lines are kept (the
// rest are counted by severity), kMaxLineRanges ranges of lines a lost-hit group,
// kLaneHitCap hits a lane, kMaxLogBytes of the log; a name is suggested only when it
// is at most two edits from a command or is a drummer's word for one. Memory stays
// within a few tens of MB whatever the input.
// Failures: check_score returns -1 with CheckResult::failure naming the cause (the
// kit folder, the input, memory); a score that stops drumrender is an error
// diagnostic, not a failure. Nothing here exits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check/wrap_scan.h"

namespace drumrender {

constexpr size_t kMaxKeptDiagnostics = 20000;
constexpr size_t kMaxLineRanges = 4096;
constexpr size_t kLaneHitCap = 1500;
constexpr size_t kLaneColumns = 4096;
constexpr size_t kMaxLogBytes = size_t{1} << 20;
constexpr size_t kMaxRecentHits = size_t{1} << 20;  // 16 MiB
// The lane of the picture for lines that make no hit (skipped, unknown names).
constexpr int kSkippedLane = 11;
constexpr int kCheckLanes = kSkippedLane + 1;

enum class Severity { kNote, kWarning, kError };

struct Diagnostic {
  int64_t line;    // 1-based
  int64_t column;  // 1-based raw byte column
  Severity severity;
  std::string message;
};

enum class HitState : uint8_t { kHeard, kErased, kUnheard, kSilent, kSkipped };

// One hit the score asked for (a voice or sample line that reached the dispatcher),
// or, in the skipped lane, a line that made none.
struct CheckHit {
  int64_t line;
  int32_t start;      // sample index
  int32_t length;     // samples it sounds: the count for a synthesized drum, the sample's length
  float volume;
  HitState state;
  std::string label;  // the skipped lane: what the line holds (shown safely)
};

// Hits of one lane whose starts fall in [index x slots, (index + 1) x slots), merged.
struct HitColumn {
  int64_t count = 0;       // all hits there
  int64_t heard = 0;       // of them, in the output
  float loudest = 0;       // largest |volume| among the heard ones
  int64_t first_line = 0;
  int64_t last_line = 0;
  int64_t epoch = 0;       // the stretch (len lines before it) that `heard` and `loudest` count
};

struct CheckLane {
  int64_t count = 0;              // hits (or skipped lines) in the lane
  std::vector<CheckHit> hits;     // each one, while count <= kLaneHitCap
  int64_t column_slots = 0;       // 0 while the hits are kept one by one
  std::vector<HitColumn> columns; // kLaneColumns of them once merged
  // The merged column the last hit went to, and its first slot (-1: none): a score's
  // hits come mostly in time order, so the next one is placed without a division.
  size_t last_column = 0;
  int64_t last_column_start = -1;
};

struct CheckResult {
  std::vector<Diagnostic> diagnostics;  // in line order
  int64_t dropped[3] = {0, 0, 0};       // diagnostics not kept, by severity
  int64_t said[3] = {0, 0, 0};          // messages printed apart by the reader of a tab or MIDI file, by severity
  CheckLane lanes[kCheckLanes];
  int64_t hit_count = 0;
  int64_t view_end = 0;                 // one past the last slot any hit reaches, at least the output's end
  std::vector<WrapSpan> wraps;
  int64_t dropped_wraps = 0;
  int32_t output_length = 0;  // samples drumrender writes (0 when the run stops)
  int64_t capacity = 0;       // slots of the mix buffer
  bool stopped = false;       // the run stops on a line: no file would be written
  int64_t last_len_line = 0;  // 0 when the score has no len
  std::string log;            // what drumrender printed while the score was read (capped), unless options.log
  std::string failure;        // why check_score returned -1
};

struct CheckOptions {
  const char* kit_dir = nullptr;  // nullptr: the current directory
  bool verbose = false;           // every lost hit on its own line, not in groups
  std::FILE* log = nullptr;       // receives the engine's log as it is printed
  // The mix buffer's slots for the run (set_mix_capacity): drumrender's 10 s, or more
  // for a whole song. The check renders into a buffer of this length.
  int64_t capacity = kMixSlots;
  // The bounds of the wrap search, smaller in tests to reach every path: slots of the
  // window of wide sums (0: kWideWindowSlots), and hits after the last len kept to
  // name the lines of the wrapped spans (past it the score is read once more).
  int64_t window_slots = 0;
  size_t recent_hits = kMaxRecentHits;
};

// Checks the score read from fd (from its current offset to its end). Fills result;
// returns 0, or -1 with result->failure set (the kit folder cannot be entered, the
// input cannot be read or is larger than kMaxInputBytes when it must be copied, or
// memory runs out).
int check_score_fd(int fd, const CheckOptions& options, CheckResult* result);

// The same for a score held in memory (it goes through a temporary file).
int check_score(const std::string& bytes, const CheckOptions& options, CheckResult* result);

// check_score with only a kit folder (nullptr: the current directory).
int check_score(const std::string& bytes, const char* kit_dir, CheckResult* result);

// The highest severity among the diagnostics, kept or not, and the messages said
// apart; kNote when there are none.
Severity worst_severity(const CheckResult& result);
Severity worst_severity(const std::vector<Diagnostic>& diagnostics);

// "NAME:LINE:COLUMN: error|warning|note: message" (no line end).
std::string format_diagnostic(const std::string& name, const Diagnostic& d);

// Writes every diagnostic of result to out, one format_diagnostic line each.
void print_diagnostics(std::FILE* out, const std::string& name, const CheckResult& result);

// One line that sums up the diagnostics (no line end).
std::string summary_line(const std::string& name, const CheckResult& result);

// The name in the command table nearest to `name` ("did you mean"), or "" when none is close.
std::string nearest_command(const std::string& name);

// The commands a drummer's word stands for ("kick": "`s_bd` or `s_bd0`"), or "" for no such word.
std::string drummer_word(const std::string& name);

}  // namespace drumrender
