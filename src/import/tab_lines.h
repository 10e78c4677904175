// Drum tab lines: what one tab line says, read on its own, and its cells.
//
// A tab line is a label (an instrument's name or code, any case, only its letters
// and digits counting), `|` or `:`, then bars of cells parted
// by `|`; `|:` and `:|` mark a repeated section, a bar of `%` repeats the line's
// bar before, and `xN` after the last bar repeats the system. Cells: `-` `.` `_`
// and blanks rest; `x` `o` hit (`o` on a hi-hat line opens it); `X` `O` accent;
// `g` and `(x)` are ghost notes; `f` a flam; `d` `r` (drag, roll), `b` (bell),
// `s` `c` `@` `+` `*` hit; `#` chokes a cymbal (elsewhere hits). The caller drops
// a line's CR and the text's byte-order mark; nothing here keeps state or prints.
//
// Limits: labels of at most kMaxLabelBytes; offsets are 32-bit, so the text is at
// most 4 GiB (the verbs read at most 64 MiB); repeat counts above kMaxTabRepeat
// read as kMaxTabRepeat + 1 (the caller caps them with a warning). Failure values:
// kNotTab, or kUnreadable with the offset and reason in a LineProblem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "import/groove.h"

namespace drumrender {

constexpr int64_t kMaxTabRepeat = 10000;
constexpr size_t kMaxLabelBytes = 32;

// What the cells of a line play.
enum class LineKind : uint8_t {
  kDrum,       // hits of its drum
  kHat,        // closed hat; `o` and `O` are open hats
  kFootHat,    // closed hat played with the foot: softer
  kAccent,     // accents every hit of the system on its cells
  kNoSound,    // an instrument the kit has no sound for
};

// Bits of one cell as read.
constexpr uint8_t kCellHit = 1;      // a note sounds
constexpr uint8_t kCellOpen = 2;     // on a hat line: the open hat
constexpr uint8_t kCellAccent = 4;
constexpr uint8_t kCellGhost = 8;
constexpr uint8_t kCellFlam = 16;    // a grace note comes before it
constexpr uint8_t kCellChoke = 32;   // a cymbal choked: no note
constexpr uint8_t kCellDrag = 64;    // a drag or a roll, played as its main hit

// How the characters of a bar map to its cells.
enum class BarMode : uint8_t {
  kChars,          // a character a cell (`(x)` is one cell of three); spaces are rests
  kSpacesVisual,   // as kChars, but spaces only group the cells
  kPairs,          // two characters a cell, its note on the first
  kTriples,        // three characters a cell (counts three apart: `1  &  a`), its note on the first
  kGhostsWide,     // a character a cell, `(x)` too: its brackets stand over rests of the other lines
};

// Flags of a bar.
constexpr uint8_t kBarOpens = 1;     // `|:` before it
constexpr uint8_t kBarCloses = 2;    // `:|` after it
constexpr uint8_t kBarPercent = 4;   // written `%`: the line's bar before, again

struct BarSpan {
  uint32_t begin;   // the bar's characters: offsets into the text
  uint32_t end;
  uint8_t flags;
  BarMode mode;     // kChars until the system it belongs to is known
};

// A tab line: where it is in the text, what it plays, and its bars, which are
// bar_count spans from first_bar on in a pool the caller keeps (see bars_of).
struct TabLine {
  const char* what = nullptr;   // kNoSound: the instrument the kit lacks; nullptr for an unknown label
  uint32_t number = 0;          // 1-based line number
  uint32_t begin = 0;           // the line's text (its CR dropped)
  uint32_t end = 0;
  uint32_t label_begin = 0;     // its label, as written
  uint32_t label_end = 0;
  uint32_t first_bar = 0;
  uint32_t bar_count = 0;
  int32_t repeat = 0;           // `xN` after the last bar (at most kMaxTabRepeat + 1): 0 when none
  LineKind kind = LineKind::kNoSound;
  Drum drum = Drum::kKick;
};

inline std::span<BarSpan> bars_of(std::vector<BarSpan>& pool, const TabLine& line) {
  return {pool.data() + line.first_bar, line.bar_count};
}
inline std::span<const BarSpan> bars_of(const std::vector<BarSpan>& pool, const TabLine& line) {
  return {pool.data() + line.first_bar, line.bar_count};
}

enum class LineRead : uint8_t {
  kNotTab,       // some other line
  kTab,          // a tab line (a LineProblem may say which characters read as rests)
  kUnreadable,   // starts like a tab line but cannot be read: left out
};

struct LineProblem {
  uint32_t offset = 0;   // into the text
  std::string reason;    // empty: no problem
};

// Reads text[begin, end) as a tab line numbered `number`. kTab fills line, its bars
// appended to pool (and sets problem when a few unknown characters were read as
// rests); kUnreadable sets problem; both leave line and pool as they were then.
LineRead read_tab_line(const char* text, uint32_t begin, uint32_t end, uint32_t number, std::vector<BarSpan>* pool,
                       TabLine* line, LineProblem* problem);

// False only when read_tab_line cannot take text[begin, end) as a tab line: it holds
// no `|` or `:`, and after its first blank fewer than two characters that can be
// cells. A cheap look for a reader that judges many lines that are mostly no tab's.
bool may_read_as_tab_line(const char* text, uint32_t begin, uint32_t end);

// The label of line as written, and its key: its letters and digits, upper case
// (what `%` bars and warnings match lines by).
inline std::string_view label_of(const char* text, const TabLine& line) {
  return {text + line.label_begin, line.label_end - line.label_begin};
}
std::string label_key(const char* text, const TabLine& line);

// A cursor over the cells of one bar.
struct CellCursor {
  uint32_t at;          // next character
  uint32_t end;
  uint32_t bar_begin;   // kPairs, kTriples: cells start at even offsets (multiples of 3) from here
};

inline CellCursor cells_of(const BarSpan& bar) { return {bar.begin, bar.end, bar.begin}; }

// Reads up to `count` cells of the bar under cursor into out (kCell* bits, 0 for a
// rest) and returns how many there were. drum and kind say whether `#` chokes.
size_t read_cells(const char* text, CellCursor* cursor, BarMode mode, LineKind kind, Drum drum, uint8_t* out,
                  size_t count);

// The number of cells of bar read in mode, on a line of kind.
uint32_t count_cells(const char* text, const BarSpan& bar, BarMode mode, LineKind kind);

// The offset into the text where cell `cell` of bar starts (bar.end past its last).
uint32_t offset_of_cell(const char* text, const BarSpan& bar, BarMode mode, LineKind kind, uint32_t cell);

// Facts of a bar's characters that decide its mode: cells without the spaces,
// the longest run of spaces between cells, whether it holds a space at all, and
// whether every note stands at an even offset (a note of `(x)` is its middle).
struct BarShape {
  uint32_t cells_without_spaces;
  uint32_t longest_inner_space_run;
  bool has_space;
  bool notes_even;       // every note at an even offset from the bar's start
  bool notes_thirds;     // every note at a multiple of 3 from it
};
BarShape shape_of(const char* text, const BarSpan& bar, LineKind kind);

// The characters a cell of a bar in mode: 2 for kPairs, 3 for kTriples, else 1.
inline uint32_t cell_width(BarMode mode) {
  return mode == BarMode::kPairs ? 2 : mode == BarMode::kTriples ? 3 : 1;
}

// The column of text[at] on a display whose line starts at text[line_begin]:
// UTF-8 characters count one, a tab goes to the next multiple of 8. 0-based.
uint32_t display_column(const char* text, uint32_t line_begin, uint32_t at);

// The display column of text[to], given that text[from] (from <= to) is at `column`:
// how a walk along a line keeps its columns without starting over.
uint32_t advance_column(const char* text, uint32_t from, uint32_t column, uint32_t to);

// A repeat marker at the start of s (`x4`, `X4`, `(x4)`, `4x`, `x 4`, `×4`): its
// count (capped at kMaxTabRepeat + 1) and *used, the bytes it takes; 0 for none.
int64_t read_repeat_marker(std::string_view s, size_t* used);

// Whether most of s reads as cells: how a line with an unknown label tells a tab
// line (`XY|x-x-|`) from text with a colon (`Groove: funky`).
bool looks_like_cells(std::string_view s);

// Character classes of tab text, ASCII whatever the locale.
inline bool tab_blank(char c) { return c == ' ' || c == '\t'; }
inline bool tab_digit(char c) { return c >= '0' && c <= '9'; }
inline bool tab_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool tab_alnum(char c) { return tab_alpha(c) || tab_digit(c); }
inline char tab_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace drumrender
