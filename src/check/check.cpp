// The checker's passes (see check.h): the score carried out once under the
// observer, every piece examined as it comes; then, where the mix may wrap beyond
// the first window, the score carried out again for each window (wrap_scan.h), and
// once more to name the lines of the hits that sound in the wrapped spans when more
// hits followed the last len than kMaxRecentHits.
#include "check/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "check/check_internal.h"
#include "common/console.h"
#include "common/escape.h"
#include "driver/dispatch.h"
#include "driver/run.h"
#include "driver/score.h"
#include "mix/mix.h"
#include "render/render.h"
#include "samples/sample_table.h"
#include "synth/noise.h"

namespace drumrender {

namespace {

using check_detail::Checker;

// Full buffering with this size makes the engine's prints reach write_log in blocks, not one by
// one.
constexpr size_t kLogBufferBytes = size_t{1} << 16;
// Caps only the line numbers stored for a span; its hit count goes on growing, so the warning can
// say how many more there are.
constexpr size_t kSpanLinesShown = 8;

// The score observer is a plain function that receives just the event, so it finds its Checker
// here. This allows one check at a time in a process.
Checker* g_checker = nullptr;

// The engine's log while a check runs: kept in memory up to a cap, or dropped.
struct LogSink {
  std::string* text;  // nullptr: dropped
};

ssize_t write_log(void* cookie, const char* bytes, size_t size) {
  auto* sink = static_cast<LogSink*>(cookie);
  // Testing the size first keeps the unsigned subtraction below from wrapping. With 1048570 bytes
  // kept, a write of 10 bytes appends 6 and still reports 10, because a short count would put the
  // stream into an error state.
  if (sink->text != nullptr && sink->text->size() < kMaxLogBytes) {
    sink->text->append(bytes, std::min(size, kMaxLogBytes - sink->text->size()));
  }
  return static_cast<ssize_t>(size);
}

// The stream keeps the pointer to the sink, which must therefore outlive it, closing flush
// included. Returns nullptr when the stream cannot be made.
std::FILE* open_log(LogSink* sink) {
  std::FILE* stream = fopencookie(sink, "w", cookie_io_functions_t{nullptr, write_log, nullptr, nullptr});
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IOFBF, kLogBufferBytes);
  return stream;
}

void on_piece(const ScoreLineEvent& event) {
  Checker& c = *g_checker;
  // A piece left pending is completed before the next one is examined. The last piece has no
  // successor, so check_score_fd completes it once the reader returns.
  if (c.has_pending) check_detail::carry_out_pending(c);
  check_detail::examine_piece(c, event);
}

// Carries the score out again with the watch in replay mode: only the watched
// window's wide sums change (wrap_scan.h's WindowFill).
bool replay_window(void* context, MixWatch* /*watch*/) {
  Checker& c = *static_cast<Checker*>(context);
  if (rewind_score_input(*c.input) != 0) return false;
  // Reading the score again changes the global output length, so the first pass's value is put
  // back whether or not the replay succeeds. The noise is reset too, so that each replay starts
  // from the same state.
  const int32_t kept_length = output_length;
  output_length = 0;
  noise_reset();
  const int how = read_score_from(c.input->fd);
  output_length = kept_length;
  return how == kScoreEnd;
}

// Counts a hit of `line` over [start, end) in the spans it overlaps.
void attribute(std::vector<WrapSpan>& spans, int64_t line, int64_t start, int64_t end) {
  // Spans must be in ascending order and must not overlap. A span's last slot is inclusive, a
  // hit's end is not: with spans 100-199 and 300-399, a hit over [150, 301) counts in both, and
  // one over [200, 300) in neither.
  auto it = std::lower_bound(spans.begin(), spans.end(), start,
                             [](const WrapSpan& w, int64_t at) { return w.last < at; });
  for (; it != spans.end() && it->first < end; ++it) {
    ++it->hits;
    if (it->lines.size() < kSpanLinesShown) it->lines.push_back(line);
  }
}

// The hits sounding in each span, from a pass over the score (the lanes hold too few).
void on_attribution_piece(const ScoreLineEvent& e) {
  Checker& c = *g_checker;
  if (e.outcome != LineOutcome::kDispatched || e.line < c.result->last_len_line) return;
  const DrumCommand* drum = e.row >= 0 ? c.row_drums[e.row] : nullptr;
  if (drum == nullptr || e.numbers[2] == 0.0F) return;
  int32_t start = 0;
  int32_t count = 0;
  if (ms_to_samples(e.numbers[1], &count) != 0 || ms_to_samples(e.numbers[0], &start) != 0) return;
  if (!is_synthesized(*drum)) {
    const SampleRecord* record = find_sample(drum->sample_file);
    if (record == nullptr) return;
    count = record->stored;
  }
  if (count <= 0) return;
  attribute(c.result->wraps, e.line, start, int64_t{start} + count);
}

// Seconds to the millisecond, as "1.502 s": a span's ends read side by side.
std::string exact_seconds(int64_t slots) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(slots) / kSampleRate);
  return text;
}

std::string join_lines(const WrapSpan& w) {
  std::string out;
  for (size_t i = 0; i < w.lines.size(); ++i) {
    // The last separator is " and " only when the list is complete: 3 hits give "3, 5 and 9". With
    // 11 hits and 8 lines stored, commas are used throughout and " and 3 more" follows.
    if (i > 0) out += i + 1 == w.lines.size() && w.hits == static_cast<int64_t>(w.lines.size()) ? " and " : ", ";
    out += std::to_string(w.lines[i]);
  }
  const int64_t more = w.hits - static_cast<int64_t>(w.lines.size());
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

// The wrap spans of the output, the lines that sound in them, and their warnings.
void find_wraps(Checker& c, WrapScan* scan) {
  CheckResult* result = c.result;
  // The search stops at the output length, since later slots are not written. It is handed
  // replay_window to read the score again for a further window.
  find_wrap_spans(scan, result->output_length, replay_window, &c, &result->wraps, &result->dropped_wraps);
  if (result->wraps.empty()) return;
  if (!c.recent_overflow) {
    // The recent hits are complete as long as they did not overflow, which saves another pass over
    // the score.
    for (const check_detail::RecentHit& h : c.recent) attribute(result->wraps, h.line, h.start, int64_t{h.start} + h.length);
  } else {
    // Once more through the score, rendering nothing (an empty window), to see every hit.
    scan->watch.wide_lo = scan->watch.wide_hi = 0;
    scan->watch.replay = true;
    // The first pass's observer is already detached, so replays do not examine lines or report
    // them twice. This one is installed for a single pass and removed right after it.
    score_observer = on_attribution_piece;
    replay_window(&c, &scan->watch);
    score_observer = nullptr;
  }
  for (const WrapSpan& w : result->wraps) {
    const int64_t line = w.lines.empty() ? 1 : w.lines.front();
    std::string msg = "the mix wraps around 16 bits from " + exact_seconds(w.first) + " to " +
                      exact_seconds(int64_t{w.last} + 1) + " (the true sum reaches " +
                      std::to_string(w.peak) + "; 16 bits hold 32767)";
    if (!w.lines.empty()) {
      msg += ": hits of line" + std::string(w.hits > 1 ? "s " : " ") + join_lines(w) +
             " sound there; lower their volumes";
    }
    c.f.add_always(line, 1, Severity::kWarning, msg);
  }
  if (result->dropped_wraps > 0) {
    c.f.add_always(result->wraps.back().lines.empty() ? 1 : result->wraps.back().lines.front(), 1, Severity::kNote,
                   std::to_string(result->dropped_wraps) + " more wrapped spans follow");
  }
}

// What a Ctrl-Z hides: the text after it is never read.
void explain_ctrl_z(Checker& c) {
  ScoreInput& input = *c.input;
  const int64_t line_start = raw_line_start(&input, c.ctrl_z_line);
  if (line_start < 0) return;
  // Columns are 1-based and offsets 0-based: a line starting at offset 120 with column 5 gives
  // 124. The search starts there, and the line feeds passed on the way to the Ctrl-Z are added to
  // the line number.
  const int64_t piece = line_start + c.ctrl_z_column - 1;
  const int64_t z = find_ctrl_z(input, piece);
  if (z < 0) return;
  const int64_t text = find_text(input, z + 1);
  // Nothing is lost when no text follows the Ctrl-Z, so there is no warning.
  if (text < 0) return;
  const int64_t z_line = c.ctrl_z_line + line_feeds_between(input, piece, z);
  const int64_t z_line_start = raw_line_start(&input, z_line);
  const int64_t text_line = z_line + line_feeds_between(input, z, text);
  c.f.add_always(z_line, z - z_line_start + 1, Severity::kWarning,
                 "a Ctrl-Z byte ends the score here: the text after it (from line " + std::to_string(text_line) +
                     ") is not read");
}

// Why the kit folder cannot be entered, as a person says it.
std::string kit_problem(const char* kit_dir, int error) {
  const std::string what = error == ENOENT ? "no such folder" : error == ENOTDIR ? "not a folder" : std::strerror(error);
  return std::string("--kit ") + kit_dir + ": " + what;
}

}  // namespace

int check_score_fd(int fd, const CheckOptions& options, CheckResult* result) {
  *result = CheckResult{};
  ScoreInput input;
  std::string reason;
  if (open_score_input(fd, &input, &reason) != 0) {
    result->failure = "cannot read the score: " + reason;
    return -1;
  }
  // Samples load from the current directory, so the check runs inside the kit folder.
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (options.kit_dir != nullptr && (home < 0 || ::chdir(options.kit_dir) != 0)) {
    result->failure = kit_problem(options.kit_dir, errno);
    if (home >= 0) ::close(home);
    close_score_input(&input);
    return -1;
  }
  reset_process_state();
  WrapScan scan;
  if (set_mix_capacity(options.capacity) != 0 || wrap_scan_begin(&scan, mix_capacity, options.window_slots) != 0) {
    result->failure = "out of memory";
    if (home >= 0 && ::fchdir(home) == 0) ::close(home);
    close_score_input(&input);
    return -1;
  }

  result->capacity = mix_capacity;
  Checker c;
  c.result = result;
  c.f = check_detail::Findings{result};
  c.options = options;
  c.input = &input;
  for (int row = 0; row < kCommandRows; ++row) c.row_drums[row] = find_drum_command(command_name(row));
  LogSink kept{&result->log};
  LogSink dropped{nullptr};
  std::FILE* log = options.log != nullptr ? options.log : open_log(&kept);
  std::FILE* discard = open_log(&dropped);
  std::FILE* previous = console();
  g_checker = &c;
  score_observer = on_piece;
  score_observer_sees_comments = false;  // a comment line whole in the reader's buffer has nothing to tell
  set_console(log != nullptr ? log : previous);

  const int how = read_score_from(input.fd);
  // A run that stops leaves hits pending, maybe on other threads: they are mixed
  // before anything reads the mix or the watch lets go of its sums.
  render_finish();
  if (c.has_pending) check_detail::carry_out_pending(c);
  score_observer = nullptr;
  score_observer_sees_comments = true;
  watch_settle(scan.watch);
  std::fflush(console());
  if (discard != nullptr) set_console(discard);

  result->stopped = how != kScoreEnd;
  result->output_length = result->stopped ? 0 : output_length;
  const int32_t engine_length = output_length;
  if (how == kScoreReadError) result->failure = std::string("cannot read the score (") + std::strerror(EIO) + ")";
  if (c.ctrl_z) explain_ctrl_z(c);
  check_detail::finish_hits(c);
  if (!result->stopped) find_wraps(c, &scan);
  output_length = engine_length;
  wrap_scan_end(&scan);
  g_checker = nullptr;

  set_console(previous == stdout ? nullptr : previous);
  if (options.log == nullptr && log != nullptr) std::fclose(log);
  if (discard != nullptr) std::fclose(discard);
  close_score_input(&input);
  if (home >= 0) {
    if (::fchdir(home) != 0 && result->failure.empty()) {
      result->failure = std::string("cannot return to the working folder (") + std::strerror(errno) + ")";
    }
    ::close(home);
  }
  // Made in line order but for a few findings of the whole score at the end: those
  // are sorted and merged in (stable, as a sort of the whole would be).
  const auto before = [](const Diagnostic& a, const Diagnostic& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  };
  std::vector<Diagnostic>& all = result->diagnostics;
  const auto tail = std::is_sorted_until(all.begin(), all.end(), before);
  std::stable_sort(tail, all.end(), before);
  std::inplace_merge(all.begin(), tail, all.end(), before);
  return result->failure.empty() ? 0 : -1;
}

int check_score(const std::string& bytes, const CheckOptions& options, CheckResult* result) {
  std::FILE* temp = std::tmpfile();
  // The check reads the descriptor directly, past the stream's buffer, and from its current
  // offset. Without the flush it could miss bytes, and without the seek it would start at the end.
  if (temp == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), temp) != bytes.size() || std::fflush(temp) != 0 ||
      ::lseek(fileno(temp), 0, SEEK_SET) != 0) {
    *result = CheckResult{};
    result->failure = std::string("cannot hold the score in a temporary file (") + std::strerror(errno) + ")";
    if (temp != nullptr) std::fclose(temp);
    return -1;
  }
  const int status = check_score_fd(fileno(temp), options, result);
  std::fclose(temp);
  return status;
}

int check_score(const std::string& bytes, const char* kit_dir, CheckResult* result) {
  CheckOptions options;
  options.kit_dir = kit_dir;
  return check_score(bytes, options, result);
}

Severity worst_severity(const std::vector<Diagnostic>& diagnostics) {
  // Relies on the enumerators rising from note to error. An empty list gives kNote.
  Severity worst = Severity::kNote;
  for (const Diagnostic& d : diagnostics) worst = std::max(worst, d.severity);
  return worst;
}

Severity worst_severity(const CheckResult& result) {
  Severity worst = worst_severity(result.diagnostics);
  for (int s = 0; s < 3; ++s) {
    if (result.dropped[s] > 0 || result.said[s] > 0) worst = std::max(worst, static_cast<Severity>(s));
  }
  return worst;
}

namespace {

// format_diagnostic with the name already escaped, appended to out.
void append_diagnostic(std::string* out, std::string_view shown_name, const Diagnostic& d) {
  static const char* const kWords[] = {": note: ", ": warning: ", ": error: "};
  char number[24];
  out->append(shown_name);
  for (const int64_t n : {d.line, d.column}) {
    out->push_back(':');
    out->append(number, static_cast<size_t>(std::to_chars(number, number + sizeof number, n).ptr - number));
  }
  out->append(kWords[static_cast<int>(d.severity)]);
  escape_text(d.message, d.message.size(), out);  // the message may quote the score
}

}  // namespace

std::string format_diagnostic(const std::string& name, const Diagnostic& d) {
  std::string out;
  append_diagnostic(&out, escaped(name), d);  // the name is a file name, any bytes
  return out;
}

void print_diagnostics(std::FILE* out, const std::string& name, const CheckResult& result) {
  const std::string shown_name = escaped(name);
  std::string line;
  for (const Diagnostic& d : result.diagnostics) {
    line.clear();
    append_diagnostic(&line, shown_name, d);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

std::string summary_line(const std::string& name, const CheckResult& result) {
  int64_t counts[3] = {result.dropped[0] + result.said[0], result.dropped[1] + result.said[1],
                       result.dropped[2] + result.said[2]};
  for (const Diagnostic& d : result.diagnostics) ++counts[static_cast<int>(d.severity)];
  auto count = [](int64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
  std::string out = name + ": " + count(counts[2], "error") + ", " + count(counts[1], "warning") + ", " +
                    count(counts[0], "note");
  const int64_t dropped = result.dropped[0] + result.dropped[1] + result.dropped[2];
  if (dropped > 0) out += " (" + std::to_string(dropped) + " not shown)";
  if (result.stopped) {
    out += "; drumrender would stop and write no file";
  } else {
    out += "; output " + exact_seconds(result.output_length) + ", " + count(result.hit_count, "hit");
  }
  return out;
}

}  // namespace drumrender
