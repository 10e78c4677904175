// Score checker: reads a score exactly as drumrender does (the engine's reader, with
// an observer on every line, the engine's dispatcher, voices and sample loader) and
// explains everything that drumrender does silently: lines it stops on or skips,
// unknown names, hits that are erased or never heard, where the mix wraps around
// 16 bits, sample files that are missing or will sound wrong, and input quirks.
//
// One check renders the score once into the engine's mix buffer, with the wide
// accumulator (mix_wide) beside it, so after check_score the mix buffer and the
// output length hold exactly what drumrender would write. The engine's log goes to a
// scratch stream during the check (kept in CheckResult::log); the console is
// restored afterwards. Samples are loaded with the kit folder as the current
// directory, and the working directory is restored. The drums, their titles and
// their chart lanes are those of the drum table (common/drums.h).
//
// Limits: the score is held in memory as given, with one record per line of the
// reader's line buffer and per hit; wrapped slots closer than 100 ms make one
// span; a name is suggested only when it is at most two edits from a command.
// Failures: check_score returns -1, with one error diagnostic, when the kit folder
// cannot be entered or the score cannot be put in a temporary file; a score that
// cannot be read is an error diagnostic. Nothing here exits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drumrender {

enum class Severity { kNote, kWarning, kError };

struct Diagnostic {
  int64_t line;    // 1-based
  int64_t column;  // 1-based raw byte column
  Severity severity;
  std::string message;
};

// One hit the score asked for (a voice or sample line that reached the dispatcher).
struct CheckHit {
  int64_t line;
  int lane;           // its drum's lane in the chart (DrumCommand::lane, common/drums.h)
  int32_t start;      // sample index
  int32_t length;     // samples it sounds: the count for a synthesized drum, the sample's length
  double volume;
  bool erased;        // placed before the last len: never in the output
  bool unheard;       // starts at or after the output length (or outside the buffer)
  bool silent;        // cannot sound: volume 0, synthesized length <= 0, missing sample, time refused
};

// A stretch of the output where the true sum leaves 16 bits and wraps.
struct WrapSpan {
  int32_t first;      // first slot
  int32_t last;       // last slot
  int64_t peak;       // largest magnitude of the true sum there
  std::vector<int64_t> lines;  // lines of the hits sounding there
};

struct CheckResult {
  std::vector<Diagnostic> diagnostics;  // in line order
  std::vector<CheckHit> hits;
  std::vector<WrapSpan> wraps;
  int32_t output_length = 0;  // samples drumrender writes (0 when the run stops)
  bool stopped = false;       // the run stops on a line: no file would be written
  int64_t last_len_line = 0;  // 0 when the score has no len
  std::string log;            // what drumrender printed while the score was read
};

// Checks the score held in `bytes`, with the sample files taken from kit_dir
// (nullptr: the current directory). Fills result; returns 0, or -1 when the kit
// folder cannot be entered or no temporary file can hold the score (result then
// holds one error).
int check_score(const std::string& bytes, const char* kit_dir, CheckResult* result);

// The highest severity among the diagnostics; kNote when there are none.
Severity worst_severity(const std::vector<Diagnostic>& diagnostics);

// "NAME:LINE:COLUMN: error|warning|note: message" (no line end).
std::string format_diagnostic(const std::string& name, const Diagnostic& d);

// One line that sums up the diagnostics (no line end).
std::string summary_line(const std::string& name, const CheckResult& result);

// The name in the command table nearest to `name` ("did you mean"), or "" when none is close.
std::string nearest_command(const std::string& name);

}  // namespace drumrender
