// The layout of a drum tab: its systems, their bars and the order they play in,
// as the reader's first pass finds them (tab_layout.cpp reads the text,
// tab_system.cpp lays out each system, with its accent marks from tab_marks.cpp
// and its place in the play order from tab_order.cpp), and the walk over that
// order that both passes share, so the hits land exactly where the length was
// measured.
//
// Limits: the play order holds the text's bars once each; repeats past
// kMaxGrooveSamples are counted, not kept. Failure: read_layout returns
// kTabNoHits with an error message when the text has no hit.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "import/groove.h"
#include "import/tab.h"
#include "import/tab_lines.h"

namespace drumrender {

constexpr long double kSamplesPerMinute = 60.0L * kSampleRate;
// Cell positions are sums of reals; a position this close below a whole sample is
// that sample (a hit meant for sample 22050 must not land on 22049).
constexpr long double kSampleTolerance = 1e-6L;
constexpr size_t kChunkCells = 1024;   // cells of a line decoded at once

struct SystemBar {
  uint32_t cells = 0;
  double grid = 0;            // cells a quarter note
  int64_t hits = 0;           // notes one pass plays (a flam two)
  int32_t last_cell = -1;     // the last cell with a hit; -1 when none
  int16_t close_count = 0;    // the count written after a closing `:|` (0: twice)
  uint8_t flags = 0;          // kBarOpens, kBarCloses
  bool rings = false;         // a crash or open hat sounds on last_cell and is not choked after it
};

// An accent mark over or under a system: the cell it accents, on one of its lines
// or (kAllLines) on every line.
constexpr uint32_t kAllLines = UINT32_MAX;
struct Mark {
  uint32_t bar;
  uint32_t cell;
  uint32_t line;   // index among the system's lines, or kAllLines
};

struct System {
  uint32_t first_line = 0;    // into Layout::lines
  uint32_t line_count = 0;
  double quarters = 0;        // quarter notes a minute
  double bar_samples = 0;     // a whole bar of the time signature, for the len
  std::vector<SystemBar> bars;
  std::vector<Mark> marks;    // sorted by bar, then cell
};

// Samples a cell of bar in system (the same sum in both passes).
inline long double step_of(const System& system, const SystemBar& bar) {
  return kSamplesPerMinute / (static_cast<long double>(system.quarters) * bar.grid);
}

// Bars [from, to) of a system, played `times` times.
struct PlayItem {
  uint32_t system;
  uint32_t from;
  uint32_t to;
  int64_t times;
  long double duration;   // of one pass, in samples
  int64_t hits;           // of one pass
};

struct Layout {
  std::vector<TabLine> lines;      // the lines of every system that read (kNoSound ones too)
  std::vector<BarSpan> bars;       // their bars
  std::vector<System> systems;
  std::vector<PlayItem> items;
  bool flams = false;
  long double planned = 0;         // samples the items play
  long double beyond = 0;          // samples of repeats not kept, past kMaxGrooveSamples
  int64_t left_out = 0;            // hits past kMaxGrooveSamples
  int64_t total_hits = 0;
  int64_t length = 0;              // the len, before any cut
};

// A line that is not a tab line but may belong to the system over or under it.
struct SideLine {
  enum Kind : uint8_t { kCount, kAccents, kRepeat } kind;
  int64_t number;
  uint32_t begin;
  std::vector<uint32_t> columns;   // counts or marks
  int per_beat = 0;                // counts of a beat
  bool letters_only = false;
  int64_t repeat = 0;
};

struct Reader {
  const char* text = nullptr;
  size_t size = 0;
  const TabOptions* options = nullptr;
  const Source* source = nullptr;
  Layout* layout = nullptr;
  double bpm = kDefaultBpm;                // beats a minute
  double bpm_note = 0;                     // quarter notes a counted beat lasts; 0: the time signature's beat
  int numerator = 4;
  int denominator = 4;
  double last_grid = kDefaultStepsPerBeat; // cells a quarter note of the bar before, for bars that fit no grid
  size_t pending = 0;                      // the lines of the system being read: layout->lines from here on
  std::vector<SideLine> above;             // count and accent lines right over it
  std::vector<SideLine> recent;            // such lines since the last other line
  std::vector<SideLine> inside;            // accent lines between its lines
  int64_t heading_repeat = 0;              // a heading over the next system ends with xN: N
  int64_t heading_line = 0;
  size_t section_start = 0;                // the item where a section a `:|` repeats begins
  std::unordered_map<std::string, BarSpan> last_bars;   // each label's last bar, for `%`
  std::unordered_set<std::string> warned;  // labels warned about
  std::unordered_set<uint64_t> noted;      // cells, grid and time signature already noted
  bool choke_noted = false;                // the note on `#` chokes is said once a tab
  bool drag_noted = false;                 // and the one on drags and rolls
  struct Message {
    int64_t line;
    int64_t column;
    const char* kind;
    std::string text;
  };
  std::vector<Message> messages;           // said in the order of the text when a system ends
};

void tab_say(Reader& reader, int64_t line, int64_t column, const char* kind, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Prints the messages said so far, in the order of the text.
void flush_messages(Reader& reader);

// The 1-based byte column of text[offset] in line, for messages.
inline int64_t tab_column(const TabLine& line, uint32_t offset) {
  return static_cast<int64_t>(offset - line.begin) + 1;
}

// Counts of hits (not negative) add up and multiply to at most INT64_MAX / 2,
// however many repeats there are.
inline int64_t saturating_add(int64_t a, int64_t b) { return b > INT64_MAX / 2 - a ? INT64_MAX / 2 : a + b; }
inline int64_t saturating_mul(int64_t a, int64_t b) { return a != 0 && b > INT64_MAX / 2 / a ? INT64_MAX / 2 : a * b; }

inline bool line_plays(const TabLine& line) {
  return line.kind == LineKind::kDrum || line.kind == LineKind::kHat || line.kind == LineKind::kFootHat;
}

// The bars of a line the reader has read (in the layout's pool).
inline std::span<BarSpan> bars_of(const Reader& reader, const TabLine& line) {
  return bars_of(reader.layout->bars, line);
}

// Calls visit(cells, n, first) for the cells of bar k of line, kChunkCells at a time.
template <typename Visit>
void for_cells(const char* text, const std::vector<BarSpan>& pool, const TabLine& line, size_t k, Visit visit) {
  if (k >= line.bar_count) return;
  const BarSpan& bar = bars_of(pool, line)[k];
  CellCursor cursor = cells_of(bar);
  uint8_t cells[kChunkCells];
  size_t first = 0;
  for (;;) {
    const size_t n = read_cells(text, &cursor, bar.mode, line.kind, line.drum, cells, kChunkCells);
    if (n == 0) return;
    visit(cells, n, first);
    first += n;
  }
}

// Lays out the system whose lines the reader has read into the layout (from
// reader.pending on, with the count, accent and repeat lines over and under it
// and the accent lines between its lines),
// appends it to the layout and its bars to the play order; says what it noticed.
void finish_system(Reader& reader, std::vector<SideLine> below);

// ---- What finish_system asks of the accent marks (tab_marks.cpp) and of the play
// order (tab_order.cpp).

// The cells before each bar of line, as it is now.
std::vector<uint64_t> bar_starts(const Reader& reader, const TabLine& line);

// Adds the marks of the accent line `side` to system, on the steps of its lines
// under them: `written` are each line's bars as written and `starts` the cells
// before each of them once `%` bars are resolved; the lines are as align_bars
// leaves them. Warns about marks over no cell.
void place_marks(Reader& reader, System& system, std::span<const TabLine> lines,
                 const std::vector<std::vector<BarSpan>>& written, const std::vector<std::vector<uint64_t>>& starts,
                 const SideLine& side);

// The repeat counts of a system from its lines and the side lines over and under
// it: a count after a closing `:|` goes into that bar's close_count; the system's
// own count is returned (0: once). Counts over kMaxTabRepeat are capped with a
// warning.
int64_t read_repeats(Reader& reader, std::span<const TabLine> lines, const std::vector<SideLine>& side,
                     System& system);

// Appends the bars of layout.systems[index] to the play order: its `|:` `:|`
// sections (one may start in a system before), then the whole system `block`
// times.
void plan_items(Reader& reader, uint32_t index, int64_t block);

// ---- Walking the play order: every bar played, and the sample it starts at.

struct Walk {
  size_t item = 0;
  bool started = false;      // the current item's first bar is set
  int64_t pass = 0;
  uint32_t next = 0;         // the bar to visit next
  long double item_start = 0;
  long double offset = 0;    // of that bar within its pass
  uint32_t system = 0;       // the bar visited: its system, index and start
  uint32_t bar = 0;
  long double start = 0;
};

// Moves the walk to the next bar played; false at the end.
bool next_bar(const Layout& layout, Walk* walk);

// The hits the walk has still to play after the bar it visited.
int64_t hits_after(const Layout& layout, const Walk& walk);

// The sample of cell `cell` of a bar starting at `start`, `step` samples a cell.
inline int64_t cell_sample(long double start, long double step, int64_t cell) {
  return static_cast<int64_t>(std::floor(start + step * static_cast<long double>(cell) + kSampleTolerance));
}

// Reads the text's layout and measures its len; says every warning and note.
// 0, or kTabNoHits with an error message.
int read_layout(const char* text, size_t size, const TabOptions& options, const Source& source, Layout* layout);

}  // namespace drumrender
