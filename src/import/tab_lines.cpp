/*
 * Turns one line of drum tablature into a label, a list of bar spans and, on request, bytes of
 * kCell* bits. read_tab_line looks the label up in kLabels, cuts the rest at its separators into
 * spans appended to the caller's pool, and checks their characters. Spans start as
 * BarMode::kChars; shape_of measures a bar so that another mode can be chosen, and read_cells,
 * count_cells and offset_of_cell then take the mode as an argument. Those three must agree on
 * where a cell starts, so a change to one needs the matching change in the others.
 */
#include "import/tab_lines.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace drumrender {

namespace {

// One accepted spelling of an instrument. Drum::kKick in the kAccent and kNoSound rows is a
// filler, so test kind before using drum.
struct LabelRow {
  const char* key;     // normalized: upper case, no spaces, hyphens, dots, underscores, brackets
  LineKind kind;
  Drum drum;
  const char* what;    // kNoSound: the instrument, for the warning
};

constexpr LineKind kD = LineKind::kDrum;
constexpr LineKind kH = LineKind::kHat;
constexpr LineKind kF = LineKind::kFootHat;
constexpr LineKind kN = LineKind::kNoSound;

// Searched from the top by exact comparison with normalize_label's result, so a key holding a
// lower-case letter or punctuation could not match. No key ends in a digit: label_row strips
// numbers itself.
constexpr LabelRow kLabels[] = {
    {"B", kD, Drum::kKick, nullptr},          {"BD", kD, Drum::kKick, nullptr},
    {"K", kD, Drum::kKick, nullptr},          {"KD", kD, Drum::kKick, nullptr},
    {"KICK", kD, Drum::kKick, nullptr},       {"KICKDRUM", kD, Drum::kKick, nullptr},
    {"BASS", kD, Drum::kKick, nullptr},       {"BASSDRUM", kD, Drum::kKick, nullptr},
    {"S", kD, Drum::kSnare, nullptr},         {"SD", kD, Drum::kSnare, nullptr},
    {"SN", kD, Drum::kSnare, nullptr},        {"SNR", kD, Drum::kSnare, nullptr},
    {"SNARE", kD, Drum::kSnare, nullptr},     {"SNAREDRUM", kD, Drum::kSnare, nullptr},
    {"H", kH, Drum::kClosedHat, nullptr},     {"HH", kH, Drum::kClosedHat, nullptr},
    {"CH", kH, Drum::kClosedHat, nullptr},    {"HC", kH, Drum::kClosedHat, nullptr},
    {"HHC", kH, Drum::kClosedHat, nullptr},   {"CHH", kH, Drum::kClosedHat, nullptr},
    {"HAT", kH, Drum::kClosedHat, nullptr},
    {"HATS", kH, Drum::kClosedHat, nullptr},  {"HIHAT", kH, Drum::kClosedHat, nullptr},
    {"HIHATS", kH, Drum::kClosedHat, nullptr}, {"CLOSEDHAT", kH, Drum::kClosedHat, nullptr},
    {"CLOSEDHIHAT", kH, Drum::kClosedHat, nullptr}, {"HIHATCLOSED", kH, Drum::kClosedHat, nullptr},
    {"HATCLOSED", kH, Drum::kClosedHat, nullptr}, {"HHCLOSED", kH, Drum::kClosedHat, nullptr},
    {"HF", kF, Drum::kClosedHat, nullptr},    {"FH", kF, Drum::kClosedHat, nullptr},
    {"HHF", kF, Drum::kClosedHat, nullptr},   {"HP", kF, Drum::kClosedHat, nullptr},
    {"HHP", kF, Drum::kClosedHat, nullptr},   {"HIHATFOOT", kF, Drum::kClosedHat, nullptr},
    {"HATFOOT", kF, Drum::kClosedHat, nullptr}, {"FOOTHAT", kF, Drum::kClosedHat, nullptr},
    {"FOOTHIHAT", kF, Drum::kClosedHat, nullptr}, {"HIHATPEDAL", kF, Drum::kClosedHat, nullptr},
    {"HATPEDAL", kF, Drum::kClosedHat, nullptr}, {"HHFOOT", kF, Drum::kClosedHat, nullptr},
    {"FOOTHH", kF, Drum::kClosedHat, nullptr}, {"HHPEDAL", kF, Drum::kClosedHat, nullptr},
    {"PEDALHH", kF, Drum::kClosedHat, nullptr}, {"PEDALHAT", kF, Drum::kClosedHat, nullptr},
    {"PEDALHIHAT", kF, Drum::kClosedHat, nullptr}, {"CLOSEDHH", kH, Drum::kClosedHat, nullptr},
    {"OH", kD, Drum::kOpenHat, nullptr},      {"HO", kD, Drum::kOpenHat, nullptr},
    {"HHO", kD, Drum::kOpenHat, nullptr},     {"OPENHAT", kD, Drum::kOpenHat, nullptr},
    {"OPENHIHAT", kD, Drum::kOpenHat, nullptr}, {"HIHATOPEN", kD, Drum::kOpenHat, nullptr},
    {"HATOPEN", kD, Drum::kOpenHat, nullptr}, {"HHOPEN", kD, Drum::kOpenHat, nullptr},
    {"OPENHH", kD, Drum::kOpenHat, nullptr},  {"OHH", kD, Drum::kOpenHat, nullptr},
    {"C", kD, Drum::kCrash, nullptr},         {"CC", kD, Drum::kCrash, nullptr},
    {"CR", kD, Drum::kCrash, nullptr},        {"CY", kD, Drum::kCrash, nullptr},
    {"CRASH", kD, Drum::kCrash, nullptr},     {"CRASHCYMBAL", kD, Drum::kCrash, nullptr},
    {"CRASHCYM", kD, Drum::kCrash, nullptr},  {"CYM", kD, Drum::kCrash, nullptr},
    {"CYMBAL", kD, Drum::kCrash, nullptr},
    {"R", kD, Drum::kRide, nullptr},          {"RD", kD, Drum::kRide, nullptr},
    {"RC", kD, Drum::kRide, nullptr},         {"RIDE", kD, Drum::kRide, nullptr},
    {"RIDECYMBAL", kD, Drum::kRide, nullptr}, {"RB", kD, Drum::kRide, nullptr},
    {"RIDEBELL", kD, Drum::kRide, nullptr},  {"RIDECYM", kD, Drum::kRide, nullptr},
    {"T", kD, Drum::kTambourine, nullptr},    {"TB", kD, Drum::kTambourine, nullptr},
    {"TA", kD, Drum::kTambourine, nullptr},   {"TAMB", kD, Drum::kTambourine, nullptr},
    {"TAMBOURINE", kD, Drum::kTambourine, nullptr}, {"TAMBORINE", kD, Drum::kTambourine, nullptr},
    {"AC", LineKind::kAccent, Drum::kKick, nullptr}, {"ACC", LineKind::kAccent, Drum::kKick, nullptr},
    {"ACCENT", LineKind::kAccent, Drum::kKick, nullptr}, {"ACCENTS", LineKind::kAccent, Drum::kKick, nullptr},
    {"TOM", kN, Drum::kKick, "tom"},          {"TOMS", kN, Drum::kKick, "tom"},
    {"TT", kN, Drum::kKick, "tom"},           {"TOMTOM", kN, Drum::kKick, "tom"},
    {"FT", kN, Drum::kKick, "floor tom"},     {"FLOORTOM", kN, Drum::kKick, "floor tom"},
    {"LT", kN, Drum::kKick, "low tom"},       {"LOWTOM", kN, Drum::kKick, "low tom"},
    {"MT", kN, Drum::kKick, "mid tom"},       {"MIDTOM", kN, Drum::kKick, "mid tom"},
    {"HT", kN, Drum::kKick, "high tom"},      {"HIGHTOM", kN, Drum::kKick, "high tom"},
    {"HITOM", kN, Drum::kKick, "high tom"},   {"RACKTOM", kN, Drum::kKick, "rack tom"},
    {"CP", kN, Drum::kKick, "clap"},          {"CLAP", kN, Drum::kKick, "clap"},
    {"HANDCLAP", kN, Drum::kKick, "clap"},    {"CB", kN, Drum::kKick, "cowbell"},
    {"COWBELL", kN, Drum::kKick, "cowbell"},  {"RS", kN, Drum::kKick, "rim shot"},
    {"RIM", kN, Drum::kKick, "rim shot"},     {"RIMSHOT", kN, Drum::kKick, "rim shot"},
    {"SS", kN, Drum::kKick, "side stick"},    {"SIDESTICK", kN, Drum::kKick, "side stick"},
    {"XS", kN, Drum::kKick, "cross stick"},   {"CROSSSTICK", kN, Drum::kKick, "cross stick"},
    {"SP", kN, Drum::kKick, "splash"},        {"SPLASH", kN, Drum::kKick, "splash"},
    {"CHINA", kN, Drum::kKick, "china"},      {"WB", kN, Drum::kKick, "wood block"},
    {"WOODBLOCK", kN, Drum::kKick, "wood block"},
};


// Blanks count as rests here; kSpacesVisual skips them before a cell is read.
bool is_rest_char(char c) { return c == '-' || c == '.' || c == '_' || tab_blank(c); }

bool is_note_char(char c, LineKind kind) {
  // strchr also finds the terminating zero of its string, so without the first test a NUL byte in
  // the text would pass as a note.
  if (c != '\0' && std::strchr("xXoOgfdrbsc@#+*", c) != nullptr) return true;
  return kind == LineKind::kAccent && (c == '>' || c == '^' || c == 'A');
}

// `(x)` at text[at]: a ghost note of three characters.
bool is_ghost_group(const char* text, uint32_t at, uint32_t end, LineKind kind) {
  // The bound is the end of the bar, not of the line, so a group cannot reach across a `|`.
  return at + 2 < end && text[at] == '(' && is_note_char(text[at + 1], kind) && text[at + 2] == ')';
}

bool is_cymbal(LineKind kind, Drum drum) {
  return kind == LineKind::kHat || kind == LineKind::kFootHat ||
         (kind == LineKind::kDrum && (drum == Drum::kCrash || drum == Drum::kRide || drum == Drum::kOpenHat));
}

// Maps one character to its kCell* bits. A character without a case gives 0, which is how unknown
// characters that read_tab_line lets through become rests. `o` adds kCellOpen on kHat lines alone:
// on a foot hat or a drum it is a plain hit.
uint8_t cell_bits(char c, LineKind kind, Drum drum) {
  // An accent line marks positions, not strokes, so `x`, `X` and `>` all give the same bare
  // kCellHit.
  if (kind == LineKind::kAccent) return is_note_char(c, kind) ? kCellHit : 0;
  const uint8_t open = kind == LineKind::kHat ? kCellOpen : 0;
  switch (c) {
    case 'x': case '+': case '*': case 'b': case 's': case 'c': case '@': return kCellHit;
    case 'd': case 'r': return kCellHit | kCellDrag;
    case 'o': return kCellHit | open;
    case 'X': return kCellHit | kCellAccent;
    case 'O': return kCellHit | kCellAccent | open;
    case 'g': return kCellHit | kCellGhost;
    case 'f': return kCellHit | kCellFlam;
    // A choke comes without kCellHit, so code that tests for a hit sees no note in it.
    case '#': return is_cymbal(kind, drum) ? kCellChoke : kCellHit;
    default: return 0;
  }
}

uint8_t ghost_bits(char c, LineKind kind, Drum drum) {
  const uint8_t bits = cell_bits(c, kind, drum);
  // Brackets win over an accent: `(X)` starts as hit 1 + accent 4 = 5 and becomes hit 1 + ghost 8
  // = 9. Bits without a hit, such as a choke or a rest, stay as they are.
  return (bits & kCellHit) != 0 ? static_cast<uint8_t>((bits & ~kCellAccent) | kCellGhost) : bits;
}

// Keeps ASCII letters and digits and drops the rest, including the bytes of multi-byte UTF-8
// characters: `Hi-Hat [closed]` becomes `HIHATCLOSED`.
std::string normalize_label(std::string_view label) {
  std::string key;
  for (char c : label) {
    if (tab_alnum(c)) key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return key;
}

const LabelRow* find_label(const std::string& key) {
  for (const LabelRow& row : kLabels) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// The row of a label, also when numbered (`Crash 2`, `Tom1`; `T1` .. `T9` are toms).
const LabelRow* label_row(const std::string& key) {
  // The full key goes first; trailing digits are stripped when it is unknown. `Crash 2` arrives as
  // `CRASH2` and is found as `CRASH`.
  if (const LabelRow* row = find_label(key)) return row;
  size_t n = key.size();
  while (n > 0 && tab_digit(key[n - 1])) --n;
  // Either there was no number to strip, so a second search would fail like the first, or the key
  // is empty or digits alone.
  if (n == key.size() || n == 0) return nullptr;
  const std::string base = key.substr(0, n);
  // A bare `T` is the tambourine row, so a numbered one must be redirected: `T1` is stripped to
  // `T` and looked up as `TOM`.
  return find_label(base == "T" ? std::string("TOM") : base);
}

std::string describe_byte(char c) {
  char text[16];
  // Bytes outside visible ASCII are shown as hex, so a warning does not carry a control character
  // or half of a UTF-8 sequence.
  if (c > ' ' && c < 127) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", static_cast<unsigned char>(c));
  }
  return text;
}

}  // namespace

// Scans left to right: blanks, an optional `(`, a times sign before or after the digits, then `)`
// if one was opened. A mismatch returns 0 with *used untouched. Text after the marker is not
// judged here, so a caller that needs the marker to fill s must compare *used with the length.
int64_t read_repeat_marker(std::string_view s, size_t* used) {
  size_t i = 0;
  const auto skip = [&] { while (i < s.size() && tab_blank(s[i])) ++i; };
  // Gives the byte length of a times sign at i, or 0, without moving i. The casts matter where
  // char is signed: a raw 0xC3 byte would then be negative and never equal the constant.
  const auto times_sign = [&] {
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) return size_t{1};
    if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC3 && static_cast<unsigned char>(s[i + 1]) == 0x97) {
      return size_t{2};   // U+00D7 MULTIPLICATION SIGN
    }
    return size_t{0};
  };
  skip();
  const bool bracket = i < s.size() && s[i] == '(';
  if (bracket) {
    ++i;
    skip();
  }
  const size_t sign_first = times_sign();
  i += sign_first;
  if (sign_first > 0) skip();
  int64_t count = 0;
  size_t digits = 0;
  while (i < s.size() && tab_digit(s[i])) {
    // Clamping at each digit keeps the sum small however many digits follow: count is at most
    // 10001 before the step, so the product plus digit is at most 100019. `x99999` goes 9, 99,
    // 999, 9999, then 99999 is cut to 10001.
    count = std::min<int64_t>(count * 10 + (s[i] - '0'), kMaxTabRepeat + 1);
    ++i;
    ++digits;
  }
  // This is what keeps cells from being taken for a count: `x---` has a sign but no digit after
  // it.
  if (digits == 0) return 0;
  if (sign_first == 0) {
    // No blank is skipped before a trailing sign, so `4x` is a count and `4 x` is not.
    const size_t sign_after = times_sign();
    if (sign_after == 0) return 0;
    i += sign_after;
  }
  // The marker must end at a word boundary: `x4th` and `x4x` are refused.
  if (i < s.size() && tab_alnum(s[i])) return 0;
  if (bracket) {
    skip();
    if (i >= s.size() || s[i] != ')') return 0;
    ++i;
  }
  *used = i;
  return count;
}

// Needs at least two cell characters and three of them to one other character, blanks aside. `.`,
// `_` and brackets count as other: `x-x-(x)-` has 6 cells to 2 others and just passes, while
// `funky` has 1 to 4 and fails.
bool looks_like_cells(std::string_view s) {
  size_t cells = 0;
  size_t other = 0;
  for (char c : s) {
    if (tab_blank(c)) continue;
    if (c == '|' || c == '-' || is_note_char(c, LineKind::kDrum)) {
      ++cells;
    } else {
      ++other;
    }
  }
  return cells >= 2 && cells >= 3 * other;
}

// Must stay at least as lenient as read_tab_line, or tab lines would be dropped before they are
// read. The characters counted below are those looks_like_cells counts, less the `|` that has
// already returned true.
bool may_read_as_tab_line(const char* text, uint32_t begin, uint32_t end) {
  // A line with a `|` or `:` may be separated: read_tab_line must look.
  uint32_t blank = end;
  for (uint32_t i = begin; i < end; ++i) {
    if (text[i] == '|' || text[i] == ':') return true;
    // Remembers the first blank. If there is none, blank stays at end and the count below finds
    // nothing.
    if (blank == end && tab_blank(text[i])) blank = i;
  }
  // Unseparated, a line is a tab line only as a known label, blanks, then a run that
  // looks_like_cells: at least two cell characters, all after a blank.
  uint32_t cells = 0;
  for (uint32_t i = blank; i < end && cells < 2; ++i) {
    if (text[i] == '-' || is_note_char(text[i], LineKind::kDrum)) ++cells;
  }
  return cells >= 2;
}

// Works in three stages: find the label and the start of the body, cut the body into bars and a
// repeat count, then check the bars' characters. Results go into a local TabLine and onto the end
// of pool, and *line is assigned at the very end.
LineRead read_tab_line(const char* text, uint32_t begin, uint32_t end, uint32_t number, std::vector<BarSpan>* pool,
                       TabLine* line, LineProblem* problem) {
  uint32_t at = begin;
  while (at < end && tab_blank(text[at])) ++at;
  if (at + 1 < end && text[at] == '|' && tab_alpha(text[at + 1])) {
    // A bar line before a known label (`|HH|x-x-x-x-|`) only frames it.
    uint32_t stop = at + 1;
    while (stop < end && text[stop] != '|' && text[stop] != ':' && stop - at <= kMaxLabelBytes) ++stop;
    // With an unknown label the `|` is not skipped, and the letter test further down then returns
    // kNotTab. The scan's limit lets a label of exactly kMaxLabelBytes through.
    if (stop < end && (text[stop] == '|' || text[stop] == ':') &&
        label_row(normalize_label(std::string_view(text + at + 1, stop - at - 1))) != nullptr) {
      ++at;
    }
  }
  {
    // A section name before a known label (`Intro:  HH|x-x-x-x-|`) is text.
    uint32_t colon = at;
    while (colon < end && text[colon] != '|' && text[colon] != ':' && colon - at <= kMaxLabelBytes) ++colon;
    uint32_t inner = colon + 1;
    while (inner < end && tab_blank(text[inner])) ++inner;
    uint32_t bar = inner;
    while (bar < end && text[bar] != '|' && text[bar] != ':' && bar - inner <= kMaxLabelBytes) ++bar;
    const auto known = [&](uint32_t from, uint32_t to) {
      return label_row(normalize_label(std::string_view(text + from, to - from))) != nullptr;
    };
    // In `Intro:  HH|x-x-` the colon is at 5, inner at 8 and bar at 10. The blank after the colon
    // is required, and the word before it must not be a label itself, so `BD: ...` keeps BD.
    if (colon < end && text[colon] == ':' && inner > colon + 1 && bar < end && text[bar] == '|' &&
        tab_alpha(text[inner]) && !known(at, colon) && known(inner, bar)) {
      at = inner;
    }
  }
  const uint32_t label_begin = at;
  if (at >= end || !tab_alpha(text[at])) return LineRead::kNotTab;
  // A label is anything printable up to the first `|` or `:` (`Crash #1`, `Hi-Hat
  // [closed]`); its letters and digits name the instrument.
  const auto printable = [](char c) { return static_cast<unsigned char>(c) >= ' ' || c == '\t'; };
  while (at < end && text[at] != '|' && text[at] != ':' && printable(text[at])) ++at;
  const bool separated = at < end && (text[at] == '|' || text[at] == ':');
  uint32_t label_end = at;
  while (label_end > label_begin && tab_blank(text[label_end - 1])) --label_end;
  const LabelRow* row = nullptr;
  if (separated && label_end - label_begin <= kMaxLabelBytes) {
    row = label_row(normalize_label(std::string_view(text + label_begin, label_end - label_begin)));
  }
  // A `|` stays in the body so that the bar loop sees it as part of a run such as `|:`; a `:` that
  // merely ends the label is stepped over.
  uint32_t body = !separated || text[at] == '|' ? at : at + 1;
  if (row == nullptr) {
    // A known label, blanks, then cells with no `|` or `:` between them
    // (`HH  x-x-x-x-|`, `Bass Drum o---o---`): the longest such label.
    for (uint32_t blank = label_begin; blank < at; ++blank) {
      // Stops at the first blank of each gap. text[blank - 1] stays within the label because the
      // character at label_begin is known to be a letter, so the first test has already skipped
      // it.
      if (!tab_blank(text[blank]) || tab_blank(text[blank - 1])) continue;
      uint32_t cells = blank;
      while (cells < end && tab_blank(text[cells])) ++cells;
      if (blank - label_begin > kMaxLabelBytes || cells >= end ||
          !(is_rest_char(text[cells]) || is_note_char(text[cells], LineKind::kDrum) || text[cells] == '(') ||
          !looks_like_cells(std::string_view(text + cells, end - cells))) {
        continue;
      }
      // Up to the `|` or `:`, cells only: a word there belongs to the label
      // (`HH foot|`, `Snare roll|` are not HH and Snare before cells).
      bool cells_only = true;
      for (uint32_t k = cells; k < at && cells_only; ++k) {
        cells_only = is_rest_char(text[k]) || is_note_char(text[k], LineKind::kDrum) || text[k] == '(' || text[k] == ')';
      }
      if (separated && !cells_only) continue;
      if (const LabelRow* word = label_row(normalize_label(std::string_view(text + label_begin, blank - label_begin)))) {
        // The loop goes on after a match so that a longer label replaces a shorter one. In `Snare
        // drum o---` the first blank already matches: `drum o---` has 6 cell characters to 2
        // others, giving Snare. The second blank then gives Snare drum, with the cells starting at
        // `o`.
        row = word;
        label_end = blank;
        body = cells;
      }
    }
  }
  if (row == nullptr && !separated) return LineRead::kNotTab;
  const std::string_view label(text + label_begin, label_end - label_begin);
  while (body < end && tab_blank(text[body])) ++body;
  // An unknown label needs a body that reads as cells. A known one skips this test, so an empty
  // `HH|` is reported as having no cells rather than passed over as text.
  if (row == nullptr && !looks_like_cells(std::string_view(text + body, end - body))) return LineRead::kNotTab;
  // Reached with an unknown label alone, since both lookups above refuse longer ones.
  if (label.size() > kMaxLabelBytes) {
    problem->offset = label_begin;
    problem->reason =
        "the label is longer than " + std::to_string(kMaxLabelBytes) + " characters: the line is left out";
    return LineRead::kUnreadable;
  }

  TabLine read;
  const size_t pool_size = pool->size();
  // pool is shared with other lines, so a failure past this point must cut it back to its old size
  // before returning.
  const auto unread = [&] { pool->resize(pool_size); };
  read.number = number;
  read.begin = begin;
  read.end = end;
  read.label_begin = label_begin;
  read.label_end = label_end;
  if (row != nullptr) {
    read.kind = row->kind;
    read.drum = row->drum;
    read.what = row->what;
  }

  // Bars and the separators between them: a run of `|` and `:` (`|`, `||`, `|:`,
  // `:|`, `:||:`); a `:` before the run's first `|` closes the bar before it, one
  // after its last `|` opens the next bar.
  uint8_t next_flags = 0;
  bool last_was_separator = false;
  uint32_t i = body;
  while (i < end) {
    // A `:` starts a run if a `|` follows directly. Elsewhere it stays inside the piece and is
    // judged as a cell character.
    const bool run_starts = text[i] == '|' || (text[i] == ':' && i + 1 < end && text[i + 1] == '|');
    if (run_starts) {
      const uint32_t run = i;
      while (i < end && (text[i] == '|' || text[i] == ':')) ++i;
      // The size test keeps a `:|` ahead of this line's first bar from flagging the last bar of an
      // earlier line. For `:||:` both conditions hold: the bar before closes and the next one
      // opens.
      if (text[run] == ':' && pool->size() > pool_size) pool->back().flags |= kBarCloses;
      if (text[i - 1] == ':' && i - run > 1) next_flags |= kBarOpens;
      last_was_separator = true;
      continue;
    }
    uint32_t j = i;
    while (j < end && text[j] != '|' && !(text[j] == ':' && j + 1 < end && text[j + 1] == '|')) ++j;
    const bool last_piece = j == end;
    if (last_piece) {
      // The last piece: after a bar line, a repeat count, a bar without its closing
      // line, or (after a blank) a comment; with no bar line at all, the one bar,
      // maybe with a count after its last blank (`BD: o---o---  x2`).
      while (j > i && tab_blank(text[j - 1])) --j;
      const std::string_view piece(text + i, j - i);
      size_t used = 0;
      // False here means the body had no bar line at all, because a piece that is not the last is
      // followed by a run.
      if (last_was_separator) {
        const int64_t repeat = read_repeat_marker(piece, &used);
        // Whatever follows the count is ignored, and the piece does not become a bar.
        if (repeat > 0) {
          read.repeat = static_cast<int32_t>(repeat);
          break;
        }
        bool cells_only = true;
        for (char c : piece) {
          cells_only = cells_only && (is_rest_char(c) || is_note_char(c, read.kind) || c == '(' || c == ')');
        }
        // A leading blank marks a comment. Without one, as in `|x-q-`, the piece is kept as an
        // unclosed bar and the odd character is judged below.
        if (!cells_only && !piece.empty() && tab_blank(piece.front())) break;
      } else {
        const size_t last_blank = piece.find_last_of(" \t");
        if (last_blank != std::string_view::npos) {
          const int64_t count = read_repeat_marker(piece.substr(last_blank), &used);
          // The marker must reach the end of the piece. In `o---o---  x2` the last blank is at 9
          // and the marker takes 3 bytes, blank included: 9 + 3 = 12, the full length. The bar is
          // then cut back to its 8 cells.
          if (count > 0 && last_blank + used == piece.size()) {
            read.repeat = static_cast<int32_t>(count);
            j = i + static_cast<uint32_t>(last_blank);
            while (j > i && tab_blank(text[j - 1])) --j;
          }
        }
        // Words after the cells and a blank are a comment (`Snare: ----o---  (rim)`):
        // the line ends at the blanks before the word that holds its first character
        // that is no cell, when what follows them does not read as cells.
        const auto is_cell_char = [&](char c) {
          return is_rest_char(c) || is_note_char(c, read.kind) || c == '(' || c == ')';
        };
        uint32_t odd = i;
        while (odd < j && is_cell_char(text[odd])) ++odd;
        uint32_t word = odd;
        while (word > i && !tab_blank(text[word - 1])) --word;
        uint32_t cut = word;
        while (cut > i && tab_blank(text[cut - 1])) --cut;
        // For `----o---  (rim)` the first odd character is `i` at 12, its word starts at 10 and
        // the cut falls at 8. `(rim)` has one cell character to four others, so the bar ends at 8.
        // If the word does read as cells, it stays, and its odd character is reported.
        if (odd < j && cut > i && !looks_like_cells(std::string_view(text + word, j - word))) j = cut;
      }
    }
    uint32_t first = i;
    while (first < j && tab_blank(text[first])) ++first;
    // A piece of blanks makes no bar, and next_flags waits for the next one that does.
    if (first < j) {
      uint32_t last = j;
      while (last > first && tab_blank(text[last - 1])) --last;
      // `%` alone, or among rests (`|-------%-------|`), repeats the bar before.
      uint32_t signs = 0;
      bool rests = true;
      for (uint32_t k = first; k < last; ++k) {
        signs += text[k] == '%' ? 1 : 0;
        rests = rests && (text[k] == '%' || is_rest_char(text[k]));
      }
      // With a note beside it, as in `x-%-`, the `%` is an ordinary unknown character.
      const bool percent = signs == 1 && rests;
      // The span keeps its inner blanks, since the mode chosen later decides whether they are
      // rests or mere grouping.
      pool->push_back({i, j, static_cast<uint8_t>(next_flags | (percent ? kBarPercent : 0)), BarMode::kChars});
      next_flags = 0;
    }
    if (last_piece) break;
    last_was_separator = false;
    i = j;
  }

  // Every character of a bar must read: rests, notes, `(x)`.
  uint32_t unknown = 0;
  uint32_t known = 0;
  uint32_t first_unknown = 0;
  // bars_of reads these two fields, so they must be set before the loop below.
  read.first_bar = static_cast<uint32_t>(pool_size);
  read.bar_count = static_cast<uint32_t>(pool->size() - pool_size);
  for (const BarSpan& bar : bars_of(*pool, read)) {
    // `%` is neither rest nor note and would be counted as unknown.
    if ((bar.flags & kBarPercent) != 0) continue;
    for (uint32_t k = bar.begin; k < bar.end; ++k) {
      if (is_ghost_group(text, k, bar.end, read.kind)) {
        k += 2;
        ++known;
      } else if (is_rest_char(text[k]) || is_note_char(text[k], read.kind)) {
        // Blanks are left out of the total, so wide spacing cannot hide a high share of unknown
        // characters.
        known += tab_blank(text[k]) ? 0 : 1;
      } else {
        if (unknown++ == 0) first_unknown = k;
      }
    }
  }
  if (read.bar_count == 0) {
    problem->offset = body < end ? body : at;
    problem->reason = "the line has no cells: it is left out";
    unread();
    return LineRead::kUnreadable;
  }
  if (unknown > 0) {
    problem->offset = first_unknown;
    const std::string what = describe_byte(text[first_unknown]);
    // More than a quarter unknown rejects the line. Of 16 characters, 4 unknown give 16 > 16,
    // false, and they become rests with a warning; 5 give 20 > 16 and the line is dropped.
    if (unknown * 4 > known + unknown) {
      problem->reason = "unknown cell character " + what + ": the line is left out";
      unread();
      return LineRead::kUnreadable;
    }
    problem->reason =
        "unknown cell character " + what + (unknown > 1 ? " (and others) read as rests" : " read as a rest");
  }
  *line = std::move(read);
  return LineRead::kTab;
}

// Unlike label_row, this keeps a number: `Crash 1` and `Crash 2` share a row but have the keys
// `CRASH1` and `CRASH2`.
std::string label_key(const char* text, const TabLine& line) { return normalize_label(label_of(text, line)); }

// Resumable: the position goes back into cursor, so a bar can be read in chunks. out needs room
// for count bytes, and a result below count means that the bar has ended.
size_t read_cells(const char* text, CellCursor* cursor, BarMode mode, LineKind kind, Drum drum, uint8_t* out,
                  size_t count) {
  size_t n = 0;
  uint32_t at = cursor->at;
  const uint32_t end = cursor->end;
  if (mode == BarMode::kPairs || mode == BarMode::kTriples) {
    const uint32_t width = cell_width(mode);
    for (; n < count && at < end; ++n, at += width) {
      char c = text[at];
      // The note stands on the cell's first character, so its `(` belongs to the cell before.
      // Testing bar_begin rather than the cursor's position finds that bracket even when the
      // earlier cell was read by a previous call.
      bool ghost = at > cursor->bar_begin && text[at - 1] == '(' && at + 1 < end && text[at + 1] == ')';
      if (width == 3 && is_ghost_group(text, at, end, kind)) {
        c = text[at + 1];   // `(x)` filling the cell
        ghost = true;
      }
      out[n] = ghost ? ghost_bits(c, kind, drum) : cell_bits(c, kind, drum);
    }
    // The last cell may be cut short: 7 characters in pairs give cells at 0, 2, 4 and 6 and leave
    // at on 8, one past the end.
    cursor->at = std::min(at, end);
    return n;
  }
  if (mode == BarMode::kGhostsWide) {
    for (; n < count && at < end; ++n, ++at) {
      // The brackets are cells too and read as 0, so `(x)` gives rest, ghost, rest.
      const bool ghost = at > cursor->bar_begin && text[at - 1] == '(' && at + 1 < end && text[at + 1] == ')';
      out[n] = ghost ? ghost_bits(text[at], kind, drum) : cell_bits(text[at], kind, drum);
    }
    cursor->at = at;
    return n;
  }
  while (n < count && at < end) {
    if (mode == BarMode::kSpacesVisual && tab_blank(text[at])) {
      ++at;
      continue;
    }
    // Here the three characters make a single cell, hence the step of 3.
    if (is_ghost_group(text, at, end, kind)) {
      out[n++] = ghost_bits(text[at + 1], kind, drum);
      at += 3;
    } else {
      out[n++] = cell_bits(text[at], kind, drum);
      ++at;
    }
  }
  cursor->at = at;
  return n;
}

uint32_t count_cells(const char* text, const BarSpan& bar, BarMode mode, LineKind kind) {
  if (mode == BarMode::kPairs || mode == BarMode::kTriples) {
    // Rounds up, because read_cells also yields a cell for a cut-off end: 7 characters in pairs
    // are (7 + 1) / 2 = 4 cells.
    return (bar.end - bar.begin + cell_width(mode) - 1) / cell_width(mode);
  }
  if (mode == BarMode::kGhostsWide) return bar.end - bar.begin;
  uint32_t n = 0;
  for (uint32_t at = bar.begin; at < bar.end; ++at) {
    if (mode == BarMode::kSpacesVisual && tab_blank(text[at])) continue;
    // Skips two characters and the loop's own step takes the third, so a group counts once.
    if (is_ghost_group(text, at, bar.end, kind)) at += 2;
    ++n;
  }
  return n;
}

uint32_t offset_of_cell(const char* text, const BarSpan& bar, BarMode mode, LineKind kind, uint32_t cell) {
  if (mode == BarMode::kPairs || mode == BarMode::kTriples) {
    // The product is formed in 64 bits so that a large cell number clamps to bar.end instead of
    // wrapping round to an offset inside the text.
    return static_cast<uint32_t>(std::min<uint64_t>(bar.end, bar.begin + uint64_t{cell_width(mode)} * cell));
  }
  if (mode == BarMode::kGhostsWide) return std::min<uint32_t>(bar.end, bar.begin + cell);
  uint32_t n = 0;
  for (uint32_t at = bar.begin; at < bar.end; ++at) {
    if (mode == BarMode::kSpacesVisual && tab_blank(text[at])) continue;
    // Tested before a group is skipped, so the offset of a `(x)` cell is that of its `(`.
    if (n == cell) return at;
    if (is_ghost_group(text, at, bar.end, kind)) at += 2;
    ++n;
  }
  return bar.end;
}

BarShape shape_of(const char* text, const BarSpan& bar, LineKind kind) {
  // Both note flags start true and are cleared by a counterexample, so a bar of rests fits pairs
  // and triples alike.
  BarShape shape{0, 0, false, true, true};
  uint32_t run = 0;
  for (uint32_t at = bar.begin; at < bar.end; ++at) {
    if (tab_blank(text[at])) {
      shape.has_space = true;
      ++run;
      continue;
    }
    // A run is counted once a cell follows it and a cell came before it, so blanks at either edge
    // of the bar are left out: ` x  x ` gives 2.
    if (shape.cells_without_spaces > 0) shape.longest_inner_space_run = std::max(shape.longest_inner_space_run, run);
    run = 0;
    ++shape.cells_without_spaces;
    uint32_t note = at;
    bool group = false;
    if (is_ghost_group(text, at, bar.end, kind)) {
      note = at + 1;
      group = true;
      at += 2;
    } else if (!is_note_char(text[at], kind)) {
      continue;
    }
    if ((note - bar.begin) % 2 != 0) shape.notes_even = false;
    // Three characters a cell hold `(x)` whole, or its note on the cell's first.
    if ((note - bar.begin) % 3 != 0 && !(group && (note - 1 - bar.begin) % 3 == 0)) shape.notes_thirds = false;
  }
  return shape;
}

uint32_t display_column(const char* text, uint32_t line_begin, uint32_t at) {
  return advance_column(text, line_begin, 0, at);
}

uint32_t advance_column(const char* text, uint32_t from, uint32_t column, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      // From column 3 a tab goes to (0 + 1) * 8 = 8; from column 8 it goes on to 16.
      column = (column / 8 + 1) * 8;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return column;
}

}  // namespace drumrender
