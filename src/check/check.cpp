#include "check/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "check/wav_info.h"
#include "common/console.h"
#include "common/drums.h"
#include "common/escape.h"
#include "driver/dispatch.h"
#include "driver/run.h"
#include "driver/score.h"
#include "mix/mix.h"
#include "samples/sample_table.h"
#include "synth/voice_levels.h"

namespace drumrender {

namespace {

constexpr int kCarriageReturn = 13;
constexpr int kCtrlZ = 26;
constexpr int32_t kInt16High = 32767;
constexpr int32_t kInt16Low = -32768;
// Wrapped slots closer than this (100 ms) are reported as one span: a loud tone
// wraps at every peak of its wave, and one message per cycle would say nothing more.
constexpr int32_t kWrapMergeSlots = 4410;
// A hi-hat's scaled noise (v x 32000) x n leaves 16 bits before its division by
// three once |v| passes this.
constexpr double kHatVolumeLimit = 32767.0 / 32000.0;
constexpr const char* kSoxConvert = "-b 16 -c 1 -r 44100 -e signed-integer";

// One line as the engine's reader held it in its line buffer: a whole line, or a
// 16,383-character part of a longer one.
struct BufferLine {
  int64_t line;
  int64_t column;
  size_t offset;      // raw offset of its first byte
  std::string text;   // as in the line buffer (CRs dropped), zero bytes included
  bool cut;
  int64_t cr_column;
  bool ctrl_z;
  LineOutcome outcome;
  size_t space_pos;
  int numbers_read;
  float numbers[3];
  size_t scan_end;
};

// The observer's state for the one check in progress.
struct Watch {
  const std::string* raw;
  std::vector<size_t> line_starts;  // raw offset of each physical line (index 0: line 1)
  std::vector<BufferLine> lines;
  std::FILE* log_stream;
  char* log_buffer;
  size_t log_size;
};

Watch g_watch;
int64_t g_wide[kMixSlots];

size_t log_position() {
  std::fflush(g_watch.log_stream);
  return g_watch.log_size;
}

void on_buffer_line(const ScoreLineEvent& event) {
  BufferLine p{};
  p.line = event.line;
  p.column = event.column;
  const auto line_index = static_cast<size_t>(event.line - 1);
  p.offset = (line_index < g_watch.line_starts.size() ? g_watch.line_starts[line_index] : g_watch.raw->size()) +
             static_cast<size_t>(event.column - 1);
  p.text.assign(event.text, event.length);
  p.cut = event.cut;
  p.cr_column = event.cr_column;
  p.ctrl_z = event.ctrl_z;
  p.outcome = event.outcome;
  p.space_pos = event.space_pos;
  p.numbers_read = event.numbers_read;
  for (int i = 0; i < 3; ++i) p.numbers[i] = event.numbers[i];
  p.scan_end = event.scan_end;
  g_watch.lines.push_back(std::move(p));
}

// The raw column of character `index` of a line's text: dropped carriage returns
// stand in the raw line but not in the text.
int64_t raw_column(const BufferLine& p, size_t index) {
  const std::string& raw = *g_watch.raw;
  size_t r = p.offset;
  size_t j = 0;
  for (;;) {
    if (r < raw.size() && raw[r] == kCarriageReturn) ++r;  // dropped; the next byte is taken as it is
    if (j == index || r >= raw.size()) break;
    ++r;
    ++j;
  }
  return p.column + static_cast<int64_t>(r - p.offset);
}

// Line and column of a raw offset.
std::pair<int64_t, int64_t> position_of(size_t offset) {
  const auto& starts = g_watch.line_starts;
  const auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  const auto line = static_cast<int64_t>(it - starts.begin());
  return {line, static_cast<int64_t>(offset - starts[static_cast<size_t>(line - 1)]) + 1};
}

// Text made safe to quote in a one-line message (common/escape.h): control bytes
// become \t, \xNN, \uNNNN; at most limit bytes of it, then "...".
std::string shown(const std::string& text, size_t limit = 40) {
  std::string out;
  if (escape_text(text, limit, &out) < text.size()) out += "...";
  return out;
}

std::string quoted(const std::string& text) { return "`" + shown(text) + "`"; }

std::string format_ms(int64_t slots) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(slots) / kSampleRate);
  return text;
}

std::string format_number(double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The line's text as the parser sees it: up to its first zero byte, without its line feed.
std::string parsed_text(const BufferLine& p) {
  std::string t = p.text.substr(0, p.text.find('\0'));
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

constexpr const char* kBom = "\xEF\xBB\xBF";

bool starts_with_bom(const std::string& t) { return t.rfind(kBom, 0) == 0; }

// A line meant as a comment: starts with '#' (after a byte-order mark, if any).
bool looks_like_comment(const std::string& t) {
  const size_t at = starts_with_bom(t) ? 3 : 0;
  return t.size() > at && t[at] == '#';
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Whether drumrender's command table has a row named `name` (which holds no zero byte).
bool is_command(const std::string& name) { return command_row(name.c_str()) >= 0; }

const char* ordinal(int i) {
  static const char* const kWords[] = {"first number (start)", "second number (length)", "third number (volume)"};
  return kWords[std::clamp(i, 0, 2)];
}

// Everything the check finds, gathered while the lines are examined.
struct Findings {
  CheckResult* result;
  void add(int64_t line, int64_t column, Severity s, std::string message) {
    result->diagnostics.push_back({line, column, s, std::move(message)});
  }
};

// Why number `index` (0-based) of a skipped line could not be read, at text[pos].
void explain_unreadable(Findings& f, const BufferLine& p, const std::string& t, const std::string& name) {
  const int index = p.numbers_read;
  const size_t stop = p.scan_end;  // just past the last number read (or the first space + 1)
  size_t q = stop;
  while (q < t.size() && is_blank(t[q])) ++q;
  const bool touching = q == stop && p.numbers_read > 0;
  std::string prefix = "line skipped: ";
  if (q >= t.size()) {
    std::string msg = prefix + "missing field: " + quoted(name) + " needs three numbers (start length volume) and has " +
                      (p.numbers_read == 0 ? std::string("none") : std::to_string(p.numbers_read));
    if (name == "len") msg += "; write `len MS 0 0`";
    const size_t at = std::min(q, p.text.size());
    f.add(p.line, raw_column(p, at), Severity::kWarning, msg);
    return;
  }
  size_t word_end = q;
  while (word_end < t.size() && !is_blank(t[word_end])) ++word_end;
  const std::string word = t.substr(q, word_end - q);
  // The number just read, as written, for the messages about what follows it.
  size_t number_begin = stop;
  while (number_begin > p.space_pos + 1 && !is_blank(t[number_begin - 1])) --number_begin;
  const std::string before = t.substr(number_begin, stop - number_begin);
  std::string unsigned_word = lower(word);
  if (!unsigned_word.empty() && (unsigned_word[0] == '+' || unsigned_word[0] == '-')) unsigned_word.erase(0, 1);
  std::string msg;
  int64_t column = raw_column(p, q);
  if (touching && (t[q] == 'x' || t[q] == 'X') && (before == "0" || before == "+0" || before == "-0")) {
    msg = "the " + std::string(ordinal(index - 1)) + " is hexadecimal (" + quoted(before + word) +
          "): only decimal numbers are read, so it stops at the x; write it in decimal";
    column = raw_column(p, number_begin);
  } else if (touching && t[q] == ',' && q + 1 < t.size() && is_digit(t[q + 1])) {
    msg = "decimal comma in " + quoted(before + word) + ": a comma is not a decimal point, so the " +
          ordinal(index) + " cannot be read; write " + quoted(before + "." + word.substr(1));
  } else if (touching && is_letter(t[q])) {
    size_t unit_end = q;
    while (unit_end < t.size() && is_letter(t[unit_end])) ++unit_end;
    msg = "unit " + quoted(t.substr(q, unit_end - q)) + " after " + quoted(before) +
          ": a letter ends a number, so the " + ordinal(index) +
          " cannot be read; write the number alone (times are milliseconds)";
  } else if (unsigned_word.rfind("inf", 0) == 0 || unsigned_word.rfind("nan", 0) == 0) {
    msg = "the " + std::string(ordinal(index)) + " is " + quoted(word) + ": inf and nan are not numbers here";
  } else if (p.space_pos == 0 && index == 0) {
    msg = "the line begins with a space, so its name is empty and " + quoted(word) +
          " stands where the first number should; remove the space";
  } else {
    msg = "the " + std::string(ordinal(index)) + " is " + quoted(word) + ", which is not a number";
  }
  f.add(p.line, column, Severity::kWarning, prefix + msg);
}

// An unknown command name: the nearest known one, case, byte-order mark, tab.
void explain_unknown_name(Findings& f, const BufferLine& p, const std::string& name) {
  std::string msg;
  if (name.empty()) {
    msg = "the line begins with a space, so its name is empty and drumrender ignores the line; remove the space";
  } else if (starts_with_bom(name)) {
    const std::string rest = name.substr(3);
    msg = "the line starts with a UTF-8 byte-order mark (bytes EF BB BF, added by some editors), so its name is not " +
          quoted(rest) + " and drumrender ignores the line; save the score without a byte-order mark";
  } else if (const size_t tab = name.find('\t'); tab != std::string::npos) {
    const std::string head = name.substr(0, tab);
    msg = "the name " + quoted(name) + " holds a tab: a tab does not end the name, only a space does";
    if (!nearest_command(head).empty()) msg += "; put a space after " + quoted(head);
  } else {
    msg = "unknown name " + quoted(name) + ": drumrender ignores the line";
    const std::string near = nearest_command(name);
    if (!near.empty() && lower(near) == lower(name)) {
      msg += "; names are case-sensitive: did you mean `" + near + "`?";
    } else if (!near.empty()) {
      msg += "; did you mean `" + near + "`?";
    }
  }
  f.add(p.line, p.column, Severity::kWarning, msg);
}

// Text behind the third number: harmless, but a decimal comma or a hexadecimal
// volume there changes the hit.
void explain_trailing(Findings& f, const BufferLine& p, const std::string& t) {
  const size_t stop = p.scan_end;
  size_t q = stop;
  while (q < t.size() && is_blank(t[q])) ++q;
  if (q >= t.size()) return;
  size_t number_begin = stop;
  while (number_begin > p.space_pos + 1 && !is_blank(t[number_begin - 1])) --number_begin;
  const std::string before = t.substr(number_begin, stop - number_begin);
  size_t word_end = q;
  while (word_end < t.size() && !is_blank(t[word_end])) ++word_end;
  const std::string word = t.substr(q, word_end - q);
  if (q == stop && t[q] == ',' && q + 1 < t.size() && is_digit(t[q + 1])) {
    f.add(p.line, raw_column(p, number_begin), Severity::kWarning,
          "decimal comma in " + quoted(before + word) + ": a comma is not a decimal point, so the volume is " +
              format_number(p.numbers[2]) + "; write " + quoted(before + "." + word.substr(1)));
  } else if (q == stop && (t[q] == 'x' || t[q] == 'X') && (before == "0" || before == "+0" || before == "-0")) {
    f.add(p.line, raw_column(p, number_begin), Severity::kWarning,
          "the volume is hexadecimal (" + quoted(before + word) + "): it reads as 0; write it in decimal");
  } else {
    f.add(p.line, raw_column(p, q), Severity::kNote, "text after the third number is ignored: " + quoted(t.substr(q)));
  }
}

// Why a line without a space stops the run.
void explain_no_space(Findings& f, const BufferLine& p) {
  const std::string t = parsed_text(p);
  std::string why;
  if (looks_like_comment(t)) {
    why = quoted(t) + " looks like a comment, but drumrender has no comments: a line without a space stops the run; "
          "write `# " + shown(t.substr(t.find('#') + 1)) + "`";
  } else if (p.text.find('\0') != std::string::npos && p.text.find(' ') != std::string::npos) {
    why = "a NUL byte ends the line's text before its first space";
  } else if (t.find('\t') != std::string::npos) {
    why = "the line " + quoted(t) + " is separated by tabs only";
  } else {
    why = "the line is " + quoted(t);
  }
  // Lines after this one are never read; say how many, so that none of their
  // silence comes as a surprise.
  const std::string& raw = *g_watch.raw;
  const size_t line_end = raw.find('\n', p.offset);
  int64_t rest = 0;
  if (line_end != std::string::npos) {
    rest = static_cast<int64_t>(std::count(raw.begin() + static_cast<std::ptrdiff_t>(line_end) + 1, raw.end(), '\n'));
    if (raw.back() != '\n') ++rest;  // a last line without a line feed
  }
  std::string unread;
  if (rest > 0) unread = "; the " + std::to_string(rest) + (rest == 1 ? " line after it is" : " lines after it are") + " not read";
  f.add(p.line, p.column, Severity::kError,
        "no space after the name; a tab does not count (" + why +
            "): drumrender stops here with \"error : data missing\" and writes no file" + unread);
}

void explain_quirks(Findings& f, const BufferLine& p, bool comment) {
  if (p.cut) {
    f.add(p.line, p.column, Severity::kWarning,
          "the line is longer than 16,383 characters: drumrender reads it in pieces, and the rest, from column " +
              std::to_string(raw_column(p, p.text.size())) + ", as a line of its own");
  }
  if (comment) return;
  if (p.cr_column != 0) {
    f.add(p.line, p.cr_column, Severity::kWarning,
          "a carriage return inside the line is dropped and the byte after it taken in its place");
  }
  const size_t nul = p.text.find('\0');
  if (nul != std::string::npos) {
    f.add(p.line, raw_column(p, nul), Severity::kWarning, "a NUL byte: the rest of the line is ignored");
  }
}

// The largest magnitude a kick or snare reaches at volume 1 (A x the bound of y).
double tone_peak_at_unity(bool snare) {
  const double y = snare ? std::atan(((6.366197723675814 * std::atan(0.07)) * 0.2))
                         : std::atan(0.6366197723675814 * std::atan(0.2));
  return tone_amplitude(1.0) * y;
}

// The sample's values scaled as playback scales them leave 16 bits somewhere.
bool sample_wraps_alone(const SampleRecord* record, double volume) {
  for (int32_t i = 0; i < record->stored; ++i) {
    const double t = std::trunc(static_cast<double>(record->data[i]) * volume);  // inf and nan compare false below
    if (!(t >= kInt16Low && t <= kInt16High) && record->data[i] != 0) return true;
  }
  return false;
}

int32_t sample_peak(const SampleRecord* record) {
  int32_t peak = 0;
  for (int32_t i = 0; i < record->stored; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(record->data[i])));
  return peak;
}

std::string kit_place(const char* kit_dir) {
  return kit_dir == nullptr ? std::string("the current folder") : "folder " + quoted(kit_dir);
}

std::string sox_command(const std::string& file) {
  const std::string stem = file.substr(0, file.rfind('.'));
  return "convert it: sox " + file + " " + kSoxConvert + " " + stem + "-fixed.wav (then use that as " + file + ")";
}

// The first use of each sample file: what will be heard of it.
void explain_sample_file(Findings& f, const BufferLine& p, const DrumCommand& drum, const char* kit_dir) {
  const std::string file = drum.sample_file;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const std::string what = errno == ENOENT ? " is missing in " : " cannot be reached in ";
    f.add(p.line, p.column, Severity::kWarning,
          "sample file " + file + what + kit_place(kit_dir) + " (" + std::strerror(errno) + "): every `" +
              drum.command + "` hit is silent");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    f.add(p.line, p.column, Severity::kWarning,
          "sample " + file + " in " + kit_place(kit_dir) + " is not a regular file: every `" + drum.command +
              "` hit is silent");
    return;
  }
  const SampleRecord* record = find_sample(file.c_str());
  WavInfo info{};
  const bool have_info = read_wav_info(file.c_str(), &info) == 0;
  if (record == nullptr) {
    f.add(p.line, p.column, Severity::kWarning,
          "sample " + file + " cannot be loaded (" +
              (have_info ? std::string("its header ends early or a chunk is missing") : info.problem) +
              "): every `" + drum.command + "` hit is silent");
    return;
  }
  std::vector<std::string> problems;
  if (have_info && !info.is_16bit_pcm) {
    problems.push_back("it is " + describe_format(info) + ", not 16-bit PCM: drumrender reads it as 16-bit values and it will sound as noise");
  }
  // The loader keeps what the header says and how much of the data arrived.
  if (record->channels != 1) {
    problems.push_back("it has " + std::to_string(record->channels) +
                       " channels: drumrender plays the frames' values one after another (longer and lower)");
  }
  if (record->samplerate != kSampleRate) {
    problems.push_back("its rate is " + std::to_string(record->samplerate) +
                       " Hz: drumrender plays it at 44100 Hz without conversion");
  }
  if (record->stored < record->length) {
    problems.push_back("its data is shorter than its header says: the missing values play as silence");
  }
  for (const std::string& problem : problems) {
    f.add(p.line, p.column, Severity::kWarning, "sample " + file + ": " + problem + "; " + sox_command(file));
  }
}

// Collects the wrapped spans of the output from the wide sum.
void find_wraps(CheckResult* result) {
  WrapSpan span{};
  bool open = false;
  for (int32_t i = 0; i < result->output_length; ++i) {
    const int64_t v = g_wide[i];
    if (v >= kInt16Low && v <= kInt16High) continue;
    const int64_t magnitude = v < 0 ? -v : v;
    if (open && i - span.last <= kWrapMergeSlots) {
      span.last = i;
      span.peak = std::max(span.peak, magnitude);
      continue;
    }
    if (open) result->wraps.push_back(span);
    span = WrapSpan{i, i, magnitude, {}};
    open = true;
  }
  if (open) result->wraps.push_back(span);
  for (WrapSpan& w : result->wraps) {
    for (const CheckHit& h : result->hits) {
      if (h.erased || h.silent) continue;
      const int64_t end = int64_t{h.start} + h.length;  // one past the hit's last slot
      if (h.start <= w.last && end > w.first) w.lines.push_back(h.line);
    }
  }
}

std::string join_lines(const std::vector<int64_t>& lines) {
  std::string out;
  const size_t shown_lines = std::min<size_t>(lines.size(), 8);
  for (size_t i = 0; i < shown_lines; ++i) {
    if (i > 0) out += i + 1 == lines.size() ? " and " : ", ";
    out += std::to_string(lines[i]);
  }
  if (lines.size() > shown_lines) out += " and " + std::to_string(lines.size() - shown_lines) + " more";
  return out;
}

// Everything about one command line that reached the dispatcher with a known name.
void examine_command(Findings& f, const BufferLine& p, const std::string& name, const char* kit_dir,
                     std::vector<bool>& file_seen,
                     std::map<std::pair<int, float>, bool>& wrap_cache) {
  CheckResult* result = f.result;
  if (name == "len") {
    result->last_len_line = p.line;
    int32_t length = 0;
    if (ms_to_samples(p.numbers[0], &length) != 0) {
      f.add(p.line, raw_column(p, p.space_pos + 1), Severity::kWarning,
            "len " + format_number(p.numbers[0]) +
                " ms is out of range (its sample position does not fit 32 bits): drumrender skips the line");
    } else if (length < 0 || length > kMixSlots) {
      f.add(p.line, raw_column(p, p.space_pos + 1), Severity::kWarning,
            "len " + format_number(p.numbers[0]) + " ms lies outside the 10 s buffer: drumrender cuts it to " +
                (length < 0 ? std::string("0 ms (an empty output)") : std::string("10000 ms")));
    }
    return;
  }
  const DrumCommand& drum = *find_drum_command(name);
  CheckHit hit{p.line, drum.lane, 0, 0, p.numbers[2], false, false, false};
  int32_t count = 0;
  if (ms_to_samples(p.numbers[1], &count) != 0 || ms_to_samples(p.numbers[0], &hit.start) != 0) {
    f.add(p.line, raw_column(p, p.space_pos + 1), Severity::kWarning,
          "time out of range (beyond about +-48,695,772 ms, its sample position does not fit 32 bits): "
          "drumrender skips the line");
    hit.silent = true;
    result->hits.push_back(hit);
    return;
  }
  const float volume = p.numbers[2];
  // Volume 0 is a common way to mute a line; it is drawn hollow and named nowhere.
  if (volume == 0.0F) hit.silent = true;
  if (is_synthesized(drum)) {
    hit.length = count;
    if (count <= 0) {
      hit.silent = true;
      f.add(p.line, raw_column(p, p.space_pos + 1), Severity::kWarning,
            "length " + format_number(p.numbers[1]) + " ms: a synthesized hit of length 0 or less is silent");
    }
    const bool hat = drum.voice == VoiceKind::kClosedHat || drum.voice == VoiceKind::kOpenHat;
    const bool snare = drum.voice == VoiceKind::kSnare;
    if (!hit.silent && hat && std::fabs(volume) > kHatVolumeLimit) {
      f.add(p.line, p.column, Severity::kWarning,
            "volume " + format_number(volume) +
                " can wrap on its own: a synthesized hi-hat's noise leaves 16 bits above 1.02 (32767 / 32000)");
    } else if (!hit.silent && !hat) {
      const double peak = tone_peak_at_unity(snare);
      if (std::fabs(volume) * peak >= 32768.0) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.2f", 32767.0 / peak);
        f.add(p.line, p.column, Severity::kWarning,
              "volume " + format_number(volume) + " can wrap on its own: the synthesized " +
                  (snare ? "snare" : "kick") + " can leave 16 bits above about " + limit);
      }
    }
    result->hits.push_back(hit);
    return;
  }
  const auto file_index = static_cast<size_t>(drum.lane);
  if (!file_seen[file_index]) {
    file_seen[file_index] = true;
    explain_sample_file(f, p, drum, kit_dir);
  }
  const SampleRecord* record = find_sample(drum.sample_file);
  if (record == nullptr) {
    hit.silent = true;
    result->hits.push_back(hit);
    return;
  }
  hit.length = record->stored;
  const auto key = std::make_pair(drum.lane, volume);
  auto it = wrap_cache.find(key);
  if (it == wrap_cache.end()) it = wrap_cache.emplace(key, sample_wraps_alone(record, volume)).first;
  if (it->second) {
    const int32_t peak = sample_peak(record);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.2f", peak > 0 ? 32767.0 / peak : 0.0);
    f.add(p.line, p.column, Severity::kWarning,
          "volume " + format_number(volume) + " wraps on its own: " + drum.sample_file + " peaks at " +
              std::to_string(peak) + ", times the volume that leaves 16 bits (keep it at or below " + limit + ")");
  }
  result->hits.push_back(hit);
}

// The lost hits and the no-len case, once the whole score is known.
void explain_lost_hits(Findings& f) {
  CheckResult* result = f.result;
  if (result->last_len_line == 0) {
    const bool any_hit = !result->hits.empty();
    const int64_t line = any_hit ? result->hits.front().line : 1;
    f.add(line, 1, Severity::kWarning,
          "the score has no `len` line, so the output file is empty (44 bytes)" +
              std::string(any_hit ? ": no hit is heard; put `len MS 0 0` before the hits" : ""));
  }
  for (CheckHit& h : result->hits) {
    if (h.silent) continue;
    if (result->last_len_line != 0 && h.line < result->last_len_line) {
      h.erased = true;
      f.add(h.line, 1, Severity::kWarning,
            "this hit is erased by the `len` at line " + std::to_string(result->last_len_line) +
                ": only what follows the last `len` is heard");
      continue;
    }
    if (result->last_len_line == 0) {
      h.unheard = true;
      continue;
    }
    const int64_t end = int64_t{h.start} + h.length;
    if (h.start >= kMixSlots) {
      h.unheard = true;
      f.add(h.line, 1, Severity::kWarning,
            "this hit starts at " + format_ms(h.start) + ", beyond the 10 s buffer: it is never heard");
    } else if (h.start >= result->output_length) {
      h.unheard = true;
      f.add(h.line, 1, Severity::kWarning,
            "this hit starts at " + format_ms(h.start) + ", at or after the output length (" +
                format_ms(result->output_length) + ", set at line " + std::to_string(result->last_len_line) +
                "): it is never heard");
    } else if (end <= 0) {
      h.unheard = true;
      f.add(h.line, 1, Severity::kWarning,
            "this hit ends before 0 ms (it starts at " + format_ms(h.start) + "): it is never heard");
    }
  }
}

void explain_ctrl_z(Findings& f, const std::string& raw) {
  // Where the reader meets a Ctrl-Z: the first one that is not the byte taken
  // in place of a dropped carriage return.
  size_t at = 0;
  while (at < raw.size() && raw[at] != kCtrlZ) at += raw[at] == kCarriageReturn ? 2 : 1;
  if (at >= raw.size()) return;
  for (size_t i = at + 1; i < raw.size(); ++i) {
    if (!is_blank(raw[i]) && raw[i] != '\n' && raw[i] != kCtrlZ && raw[i] != '\0') {
      const auto [line, column] = position_of(at);
      f.add(line, column, Severity::kWarning,
            "a Ctrl-Z byte ends the score here: the text after it (from line " + std::to_string(position_of(i).first) +
                ") is not read");
      return;
    }
  }
}

void examine(Findings& f, const char* kit_dir) {
  CheckResult* result = f.result;
  std::vector<bool> file_seen(kDrumCommandCount, false);
  std::map<std::pair<int, float>, bool> wrap_cache;
  for (const BufferLine& p : g_watch.lines) {
    const std::string t = parsed_text(p);
    const bool comment = looks_like_comment(t) && p.outcome != LineOutcome::kNoSpace;
    explain_quirks(f, p, comment);
    if (comment) continue;
    switch (p.outcome) {
      case LineOutcome::kEmpty:
        break;
      case LineOutcome::kNoSpace:
        explain_no_space(f, p);
        break;
      case LineOutcome::kTooFewNumbers: {
        if (t.find_first_not_of(" \t\v\f\r") == std::string::npos) break;  // blanks only: harmless
        const std::string name = t.substr(0, p.space_pos);
        const bool known = is_command(name);
        // A tab after a known name is the one cause worth saying; the numbers it shifts follow from it.
        const bool tabbed = !known && name.find('\t') != std::string::npos &&
                            !nearest_command(name.substr(0, name.find('\t'))).empty();
        if (!tabbed) explain_unreadable(f, p, t, name);
        if (!name.empty() && !known) explain_unknown_name(f, p, name);
        break;
      }
      case LineOutcome::kDispatched: {
        const std::string name = t.substr(0, p.space_pos);
        if (!is_command(name)) {
          explain_unknown_name(f, p, name);
          break;
        }
        explain_trailing(f, p, t);
        examine_command(f, p, name, kit_dir, file_seen, wrap_cache);
        break;
      }
    }
  }
  explain_ctrl_z(f, *g_watch.raw);
  if (result->stopped) return;
  explain_lost_hits(f);
  find_wraps(result);
  for (const WrapSpan& w : result->wraps) {
    const int64_t line = w.lines.empty() ? 1 : *std::min_element(w.lines.begin(), w.lines.end());
    std::string msg = "the mix wraps around 16 bits from " + format_ms(w.first) + " to " + format_ms(w.last + 1) +
                      " (the true sum reaches " + std::to_string(w.peak) + "; 16 bits hold 32767)";
    if (!w.lines.empty()) msg += ": hits of line" + std::string(w.lines.size() > 1 ? "s " : " ") + join_lines(w.lines) + " sound there; lower their volumes";
    f.add(line, 1, Severity::kWarning, msg);
  }
}

}  // namespace

std::string nearest_command(const std::string& name) {
  std::string best;
  size_t best_distance = 3;  // at most two edits away
  for (int row = 0; row < kCommandRows; ++row) {
    const char* candidate = command_name(row);
    if (lower(name) == lower(candidate)) return candidate;
    const size_t d = edit_distance(name, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

int check_score(const std::string& bytes, const char* kit_dir, CheckResult* result) {
  *result = CheckResult{};
  // The engine's reader takes a descriptor: the score goes through a temporary file.
  std::FILE* input = std::tmpfile();
  if (input == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), input) != bytes.size() ||
      std::fflush(input) != 0 || ::lseek(fileno(input), 0, SEEK_SET) != 0) {
    result->diagnostics.push_back({1, 1, Severity::kError, std::string("cannot hold the score in a temporary file (") +
                                                               std::strerror(errno) + ")"});
    if (input != nullptr) std::fclose(input);
    return -1;
  }
  // Samples load from the current directory, so the check runs inside the kit folder.
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (kit_dir != nullptr && (home < 0 || ::chdir(kit_dir) != 0)) {
    result->diagnostics.push_back({1, 1, Severity::kError,
                                   "cannot enter the kit folder " + quoted(kit_dir) + " (" + std::strerror(errno) + ")"});
    if (home >= 0) ::close(home);
    std::fclose(input);
    return -1;
  }

  g_watch = Watch{};
  g_watch.raw = &bytes;
  g_watch.line_starts.push_back(0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') g_watch.line_starts.push_back(i + 1);
  }
  g_watch.log_stream = open_memstream(&g_watch.log_buffer, &g_watch.log_size);
  std::FILE* previous = console();
  reset_process_state();
  std::memset(g_wide, 0, sizeof g_wide);
  mix_wide = g_wide;
  score_observer = on_buffer_line;
  set_console(g_watch.log_stream);

  const int how = read_score_from(fileno(input));

  const size_t end = log_position();
  score_observer = nullptr;
  result->stopped = how != kScoreEnd;
  result->output_length = result->stopped ? 0 : output_length;

  Findings f{result};
  if (how == kScoreReadError) f.add(1, 1, Severity::kError, "the score cannot be read");
  examine(f, kit_dir);
  mix_wide = nullptr;
  set_console(previous == stdout ? nullptr : previous);
  result->log.assign(g_watch.log_buffer, end);
  std::fclose(g_watch.log_stream);
  std::free(g_watch.log_buffer);
  g_watch.log_buffer = nullptr;
  g_watch.lines.clear();
  std::fclose(input);
  if (home >= 0) {
    if (::fchdir(home) != 0) {
      result->diagnostics.push_back({1, 1, Severity::kError, std::string("cannot return to the working folder (") +
                                                                 std::strerror(errno) + ")"});
    }
    ::close(home);
  }
  std::stable_sort(result->diagnostics.begin(), result->diagnostics.end(),
                   [](const Diagnostic& a, const Diagnostic& b) {
                     return a.line != b.line ? a.line < b.line : a.column < b.column;
                   });
  return 0;
}

Severity worst_severity(const std::vector<Diagnostic>& diagnostics) {
  Severity worst = Severity::kNote;
  for (const Diagnostic& d : diagnostics) worst = std::max(worst, d.severity);
  return worst;
}

std::string format_diagnostic(const std::string& name, const Diagnostic& d) {
  static const char* const kWords[] = {"note", "warning", "error"};
  // The name is a file name, any bytes; the message may quote the score.
  return escaped(name) + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
         kWords[static_cast<int>(d.severity)] + ": " + escaped(d.message);
}

std::string summary_line(const std::string& name, const CheckResult& result) {
  int counts[3] = {0, 0, 0};
  for (const Diagnostic& d : result.diagnostics) ++counts[static_cast<int>(d.severity)];
  auto count = [](int n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
  std::string out = name + ": " + count(counts[2], "error") + ", " + count(counts[1], "warning") + ", " +
                    count(counts[0], "note");
  if (result.stopped) {
    out += "; drumrender would stop and write no file";
  } else {
    out += "; output " + format_ms(result.output_length) + ", " + std::to_string(result.hits.size()) + " hits";
  }
  return out;
}

}  // namespace drumrender
