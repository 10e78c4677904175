#include "import/tab.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mix/mix.h"

namespace drumrender {

namespace {

// What the cells of a line play.
enum class LineKind : uint8_t {
  kDrum,       // hits of its drum
  kHat,        // closed hat; `o` and `O` are open hats
  kFootHat,    // closed hat played with the foot: softer
  kAccent,     // accents every hit of the block on its steps
  kNoSound,    // a code the kit has no sound for
};

struct CodeRow {
  const char* code;   // upper case; codes compare case-insensitively
  LineKind kind;
  Drum drum;
};

constexpr CodeRow kCodes[] = {
    {"B", LineKind::kDrum, Drum::kKick},        {"BD", LineKind::kDrum, Drum::kKick},
    {"K", LineKind::kDrum, Drum::kKick},        {"KD", LineKind::kDrum, Drum::kKick},
    {"S", LineKind::kDrum, Drum::kSnare},       {"SD", LineKind::kDrum, Drum::kSnare},
    {"SN", LineKind::kDrum, Drum::kSnare},      {"H", LineKind::kHat, Drum::kClosedHat},
    {"HH", LineKind::kHat, Drum::kClosedHat},   {"CH", LineKind::kHat, Drum::kClosedHat},
    {"HC", LineKind::kHat, Drum::kClosedHat},   {"HF", LineKind::kFootHat, Drum::kClosedHat},
    {"FH", LineKind::kFootHat, Drum::kClosedHat}, {"OH", LineKind::kDrum, Drum::kOpenHat},
    {"HO", LineKind::kDrum, Drum::kOpenHat},    {"C", LineKind::kDrum, Drum::kCrash},
    {"CC", LineKind::kDrum, Drum::kCrash},      {"CR", LineKind::kDrum, Drum::kCrash},
    {"CY", LineKind::kDrum, Drum::kCrash},      {"R", LineKind::kDrum, Drum::kRide},
    {"RD", LineKind::kDrum, Drum::kRide},       {"RC", LineKind::kDrum, Drum::kRide},
    {"T", LineKind::kDrum, Drum::kTambourine},  {"TB", LineKind::kDrum, Drum::kTambourine},
    {"TA", LineKind::kDrum, Drum::kTambourine}, {"AC", LineKind::kAccent, Drum::kKick},
};

// Common codes the kit cannot play, named in their warning.
struct NoSoundRow {
  const char* code;
  const char* what;
};
constexpr NoSoundRow kNoSound[] = {
    {"T1", "tom"},      {"T2", "tom"},     {"T3", "tom"},      {"T4", "tom"},
    {"FT", "floor tom"}, {"LT", "low tom"}, {"MT", "mid tom"}, {"HT", "high tom"},
    {"CP", "clap"},     {"CB", "cowbell"}, {"RS", "rim shot"}, {"SS", "side stick"},
};

constexpr size_t kMaxCodeLength = 8;
constexpr double kSamplesPerMinute = 60.0 * kSampleRate;
// Step positions are sums of reals; a position this close below a whole sample is
// that sample (a hit meant for sample 22050 must not land on 22049).
constexpr long double kSampleTolerance = 1e-6L;

// How one cell sounds.
enum class Cell : uint8_t { kRest, kHit, kAccent, kGhost, kOpen, kOpenAccent };

struct TabLine {
  int64_t line;
  LineKind kind;
  Drum drum;
  std::string cells;    // one character a step, bar lines removed
  int64_t repeat;       // 0: none given
};

bool is_rest(char c) { return c == '-' || c == '.' || c == '_' || c == ' '; }
bool is_hit(char c) { return std::strchr("xoXOgfd@#bsc", c) != nullptr && c != '\0'; }

Cell cell_of(char c, LineKind kind) {
  switch (c) {
    case 'X': return Cell::kAccent;
    case 'g': return Cell::kGhost;
    case 'o': return kind == LineKind::kHat ? Cell::kOpen : Cell::kHit;
    case 'O': return kind == LineKind::kHat ? Cell::kOpenAccent : Cell::kAccent;
    default: return is_hit(c) ? Cell::kHit : Cell::kRest;
  }
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool starts_with_word(std::string_view s, const char* word) {
  const size_t n = std::strlen(word);
  return s.size() >= n && upper(s.substr(0, n)) == word &&
         (s.size() == n || !std::isalnum(static_cast<unsigned char>(s[n])));
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// `tempo 100`, `bpm: 92.5`, `Tempo = 140`: true and the value when line is one.
bool read_tempo_line(std::string_view line, double* bpm) {
  std::string_view s = skip_blanks(line);
  if (starts_with_word(s, "TEMPO")) {
    s.remove_prefix(5);
  } else if (starts_with_word(s, "BPM")) {
    s.remove_prefix(3);
  } else {
    return false;
  }
  s = skip_blanks(s);
  if (!s.empty() && (s.front() == ':' || s.front() == '=')) s = skip_blanks(s.substr(1));
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  const std::string number(s.substr(0, std::min<size_t>(s.size(), 32)));
  *bpm = std::strtod(number.c_str(), nullptr);
  return true;
}

// The repeat count written after a closing bar line: `x4`, `X4`, `(x4)`, `4x`,
// `x 4`. 0 when the text gives none; counts above the limit are capped.
int64_t read_repeat(std::string_view s) {
  s = skip_blanks(s);
  if (!s.empty() && s.front() == '(') s = skip_blanks(s.substr(1));
  const bool x_first = !s.empty() && (s.front() == 'x' || s.front() == 'X');
  if (x_first) s = skip_blanks(s.substr(1));
  int64_t count = 0;
  size_t digits = 0;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) {
    count = std::min<int64_t>(count * 10 + (s[digits] - '0'), kMaxTabRepeat + 1);
    ++digits;
  }
  if (digits == 0) return 0;
  if (!x_first && (digits >= s.size() || (s[digits] != 'x' && s[digits] != 'X'))) return 0;
  return count;
}

// Reads one line as a tab line: code, blanks, `|` or `:`, cells. False for any
// other text. `unknown_code` is set when the code is not one of the kit's.
bool read_tab_line(std::string_view text, int64_t number, TabLine* out) {
  std::string_view s = skip_blanks(text);
  size_t n = 0;
  while (n < s.size() && std::isalnum(static_cast<unsigned char>(s[n]))) ++n;
  if (n == 0 || n > kMaxCodeLength || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  const std::string code = upper(s.substr(0, n));
  s = skip_blanks(s.substr(n));
  if (s.empty() || (s.front() != '|' && s.front() != ':')) return false;
  const bool colon = s.front() == ':';
  s.remove_prefix(1);
  if (colon) s = skip_blanks(s);

  std::string_view body = s;
  std::string_view after;
  const size_t last_bar = s.rfind('|');
  if (last_bar != std::string_view::npos) {
    body = s.substr(0, last_bar);
    after = s.substr(last_bar + 1);
  } else {
    while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.remove_suffix(1);
  }
  std::string cells;
  for (char c : body) {
    if (c == '|') continue;
    if (!is_rest(c) && !is_hit(c)) return false;
    cells.push_back(c);
  }
  if (cells.empty()) return false;

  out->line = number;
  out->cells = std::move(cells);
  out->repeat = read_repeat(after);
  out->kind = LineKind::kNoSound;
  out->drum = Drum::kKick;
  for (const CodeRow& row : kCodes) {
    if (code == row.code) {
      out->kind = row.kind;
      out->drum = row.drum;
      break;
    }
  }
  return true;
}

struct TabState {
  const TabOptions* options;
  const Source* source;
  Groove* groove;
  double bpm;
  long double position = 0;          // start of the next block, in samples
  std::vector<std::string> warned;   // codes already warned about
};

void warn_no_sound(TabState& state, const TabLine& line, std::string_view text) {
  std::string_view s = skip_blanks(text);
  size_t n = 0;
  while (n < s.size() && std::isalnum(static_cast<unsigned char>(s[n]))) ++n;
  const std::string code = upper(s.substr(0, n));
  if (std::find(state.warned.begin(), state.warned.end(), code) != state.warned.end()) return;
  state.warned.push_back(code);
  const char* what = nullptr;
  for (const NoSoundRow& row : kNoSound) {
    if (code == row.code) what = row.what;
  }
  const std::string original(s.substr(0, n));
  if (what != nullptr) {
    report(*state.source, line.line, "warning", "the kit has no %s: line '%s' is left out", what,
           original.c_str());
  } else {
    report(*state.source, line.line, "warning", "unknown instrument code '%s': the line is left out",
           original.c_str());
  }
}

double level_of(Cell cell, LineKind kind, bool accented) {
  const bool foot = kind == LineKind::kFootHat;
  if (accented || cell == Cell::kAccent || cell == Cell::kOpenAccent) return foot ? kLevelNormal : kLevelAccent;
  if (cell == Cell::kGhost) return kLevelGhost;
  return foot ? kLevelFoot : kLevelNormal;
}

// Plays one block: its lines in parallel, the whole repeated.
void play_block(TabState& state, std::vector<TabLine>& block) {
  if (block.empty()) return;
  size_t steps = 0;
  for (const TabLine& line : block) steps = std::max(steps, line.cells.size());
  const TabLine* short_line = nullptr;
  for (const TabLine& line : block) {
    if (line.cells.size() != steps && short_line == nullptr) short_line = &line;
  }
  if (short_line != nullptr) {
    report(*state.source, short_line->line, "warning",
           "this line has %zu cells and its block %zu; the shorter lines are padded with rests",
           short_line->cells.size(), steps);
  }
  int64_t repeat = 0;
  const TabLine* repeat_line = nullptr;
  for (const TabLine& line : block) {
    if (line.repeat == 0) continue;
    if (repeat != 0 && line.repeat != repeat) {
      report(*state.source, line.line, "warning",
             "lines of this block give different repeat counts; the block plays %" PRId64 " times",
             std::max(repeat, line.repeat));
    }
    if (line.repeat > repeat) {
      repeat = line.repeat;
      repeat_line = &line;
    }
  }
  if (repeat > kMaxTabRepeat) {
    report(*state.source, repeat_line->line, "warning", "repeat count capped at %" PRId64, kMaxTabRepeat);
    repeat = kMaxTabRepeat;
  }
  if (repeat == 0) repeat = 1;
  for (TabLine& line : block) line.cells.resize(steps, '-');

  const long double step = static_cast<long double>(kSamplesPerMinute) /
                           (static_cast<long double>(state.bpm) * state.options->steps_per_beat);
  int64_t hits_per_pass = 0;
  for (const TabLine& line : block) {
    if (line.kind == LineKind::kNoSound || line.kind == LineKind::kAccent) continue;
    for (char c : line.cells) hits_per_pass += is_hit(c) ? 1 : 0;
  }
  Groove& groove = *state.groove;
  const long double start = state.position;
  bool past_end = false;
  for (int64_t pass = 0; pass < repeat && !past_end; ++pass) {
    const long double pass_start = start + step * static_cast<long double>(pass * static_cast<int64_t>(steps));
    if (pass_start >= kMixSlots) {
      groove.dropped += hits_per_pass * (repeat - pass);
      break;
    }
    for (size_t i = 0; i < steps; ++i) {
      bool accented = false;
      for (const TabLine& line : block) {
        if (line.kind == LineKind::kAccent && is_hit(line.cells[i])) accented = true;
      }
      const auto sample = static_cast<int64_t>(
          std::floor(pass_start + step * static_cast<long double>(i) + kSampleTolerance));
      if (sample >= kMixSlots) {
        // The rest of the groove lies past the buffer: count what it loses, keep nothing.
        for (const TabLine& line : block) {
          if (line.kind == LineKind::kNoSound || line.kind == LineKind::kAccent) continue;
          for (size_t j = i; j < steps; ++j) groove.dropped += is_hit(line.cells[j]) ? 1 : 0;
        }
        groove.dropped += hits_per_pass * (repeat - pass - 1);
        past_end = true;
        break;
      }
      for (const TabLine& line : block) {
        if (line.kind == LineKind::kNoSound || line.kind == LineKind::kAccent) continue;
        const Cell cell = cell_of(line.cells[i], line.kind);
        if (cell == Cell::kRest) continue;
        const bool open = cell == Cell::kOpen || cell == Cell::kOpenAccent;
        groove.hits.push_back({sample, open ? Drum::kOpenHat : line.drum,
                               level_of(cell, line.kind, accented), line.line});
      }
    }
  }
  state.position = start + step * static_cast<long double>(repeat * static_cast<int64_t>(steps));
  if (groove.cut_line == 0 && state.position > kMixSlots + kSampleTolerance) groove.cut_line = block.front().line;
  block.clear();
}

}  // namespace

int parse_tab(const char* text, size_t size, const TabOptions& options, const Source& source,
              Groove* groove) {
  *groove = Groove{};
  TabState state{&options, &source, groove, options.bpm, 0, {}};
  std::vector<TabLine> block;
  int64_t number = 0;
  size_t pos = 0;
  while (pos < size) {
    const char* begin = text + pos;
    const void* newline = std::memchr(begin, '\n', size - pos);
    const size_t length = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - begin) : size - pos;
    pos += length + 1;
    ++number;
    std::string_view line(begin, length);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    double bpm = 0;
    if (read_tempo_line(line, &bpm)) {
      play_block(state, block);
      if (options.bpm_given) continue;
      if (!(bpm >= kMinBpm && bpm <= kMaxBpm)) {
        report(source, number, "warning", "tempo %g is outside %g to %g BPM; ignored", bpm, kMinBpm, kMaxBpm);
        continue;
      }
      state.bpm = bpm;
      continue;
    }
    TabLine tab;
    if (read_tab_line(line, number, &tab)) {
      if (tab.kind == LineKind::kNoSound) warn_no_sound(state, tab, line);
      block.push_back(std::move(tab));
      continue;
    }
    play_block(state, block);
  }
  play_block(state, block);
  groove->length = static_cast<int64_t>(std::floor(std::min<long double>(state.position, 1e15L) + kSampleTolerance));
  if (groove->hits.empty() && groove->dropped == 0) {
    report(source, 0, "error", "no drum hits found (a tab line looks like 'HH|x-x-x-x-|')");
    return -1;
  }
  return 0;
}

}  // namespace drumrender
