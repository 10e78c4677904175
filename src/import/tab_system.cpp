// Laying out one system of a tab: how its characters make cells, its `%` bars,
// its bars and their timing; then its accent marks (tab_marks.cpp) and its place
// in the play order (tab_order.cpp).
#include <algorithm>
#include <string>
#include <vector>

#include "import/tab_layout.h"

namespace drumrender {

namespace {

constexpr uint32_t kQuarterBeats = 4;                       // a beat is a quarter note
constexpr int kInferredSteps[] = {2, 3, 4, 6, 8};           // cells a beat read from a bar's cells

// Whether counts `width` columns apart (two, or three), over the bars of the
// system's first line, make its cells that many characters wide: the counts
// stand on every width-th column of each bar they cover and fill it, and every
// note of every line stands on one.
bool wide_cells_fit(const Reader& reader, std::span<const TabLine> lines, const std::vector<uint32_t>& counts,
                    uint32_t width) {
  if (counts.size() < 2 || lines.empty()) return false;
  const TabLine& ref = lines.front();
  size_t c = 0;
  uint32_t at = ref.begin;
  uint32_t column = 0;
  for (const BarSpan& bar : bars_of(reader, ref)) {
    const uint32_t left = advance_column(reader.text, at, column, bar.begin);
    const uint32_t right = advance_column(reader.text, bar.begin, left, bar.end);
    at = bar.end;
    column = right;
    if (c < counts.size() && counts[c] < left) return false;
    uint32_t n = 0;
    while (c < counts.size() && counts[c] < right) {
      if (counts[c] != left + width * n) return false;
      ++n;
      ++c;
    }
    if (n > 0 && (right - left > width * n || right - left + width <= width * n)) return false;
  }
  if (c < counts.size()) return false;
  for (const TabLine& line : lines) {
    for (const BarSpan& bar : bars_of(reader, line)) {
      if ((bar.flags & kBarPercent) != 0) continue;
      const BarShape shape = shape_of(reader.text, bar, line.kind);
      if (!(width == 2 ? shape.notes_even : shape.notes_thirds)) return false;
    }
  }
  return true;
}

// Whether a bar of `cells` fills the time signature's bar on a usual grid (2, 3, 4,
// 6 or 8 cells a quarter): cells = grid x numerator x 4 / denominator.
bool fits_grid(const Reader& reader, uint32_t cells) {
  const uint64_t top = static_cast<uint64_t>(cells) * static_cast<uint64_t>(reader.denominator);
  const uint64_t bottom = static_cast<uint64_t>(reader.numerator) * kQuarterBeats;
  for (int g : kInferredSteps) {
    if (top == bottom * static_cast<uint64_t>(g)) return true;
  }
  return false;
}

// Whether every line of the system (two at least) has its blanks at the same
// places of each bar: then no line writes anything there, and the blanks are
// the writer's layout (`x x x x  x x x x` over `. . o .  . . o .`).
bool same_blanks(const Reader& reader, std::span<const TabLine> lines) {
  if (lines.size() < 2) return false;
  const TabLine& first = lines.front();
  for (const TabLine& line : lines) {
    if (line.bar_count != first.bar_count) return false;
    for (size_t k = 0; k < line.bar_count; ++k) {
      const BarSpan& a = bars_of(reader, first)[k];
      const BarSpan& b = bars_of(reader, line)[k];
      if ((a.flags & kBarPercent) != 0 || (b.flags & kBarPercent) != 0) continue;
      if (a.end - a.begin != b.end - b.begin) return false;
      for (uint32_t i = 0; i < a.end - a.begin; ++i) {
        if (tab_blank(reader.text[a.begin + i]) != tab_blank(reader.text[b.begin + i])) return false;
      }
    }
  }
  return true;
}

// Whether the spaces inside the system's bars only group its cells: some bar has
// one, without them the lines agree on the cells of every bar, and no two stand
// together between cells, unless every line has its blanks in the same places.
bool spaces_visual(const Reader& reader, std::span<const TabLine> lines) {
  bool any = false;
  bool runs = false;
  std::vector<uint32_t> cells;
  for (const TabLine& line : lines) {
    for (size_t k = 0; k < line.bar_count; ++k) {
      if ((bars_of(reader, line)[k].flags & kBarPercent) != 0) continue;
      const BarShape shape = shape_of(reader.text, bars_of(reader, line)[k], line.kind);
      any = any || shape.has_space;
      runs = runs || shape.longest_inner_space_run > 1;
      if (cells.size() <= k) cells.resize(k + 1, UINT32_MAX);
      if (cells[k] == UINT32_MAX) cells[k] = shape.cells_without_spaces;
      if (cells[k] != shape.cells_without_spaces) return false;
    }
  }
  if (!any) return false;
  if (!runs) return true;
  // Runs of blanks between cells may be rests (`x   x   ` over `o   o   `): they
  // are layout only when, without them, every bar fills a usual grid.
  if (reader.options->steps_given || !same_blanks(reader, lines)) return false;
  for (const uint32_t n : cells) {
    if (n != UINT32_MAX && !fits_grid(reader, n)) return false;
  }
  return true;
}

const char* grid_name(int grid) {
  switch (grid) {
    case 2: return "eighths";
    case 3: return "triplets";
    case 4: return "sixteenths";
    case 6: return "sixteenth triplets";
    case 8: return "thirty-seconds";
    default: return "cells";
  }
}

// Quarter notes in a beat: one, but three of the denominator's notes in compound
// time (6/8, 9/8, 12/8: a dotted quarter), which is what drummers count there.
double beat_quarters(const Reader& reader) {
  const bool compound = reader.denominator >= 8 && reader.numerator % 3 == 0 && reader.numerator > 3;
  return compound ? 3.0 * kQuarterBeats / reader.denominator : 1.0;
}

double quarters_a_minute(const Reader& reader) {
  return reader.bpm * (reader.bpm_note > 0 ? reader.bpm_note : beat_quarters(reader));
}

// The cells a quarter note of a bar of `cells`: from --steps-per-beat, or the
// grid (2, 3, 4, 6 or 8 cells a quarter) that makes `cells` fill the bar, or the
// grid of the bar before; a note says what was read the first time each reading
// comes up.
double grid_of(Reader& reader, uint32_t cells, int64_t number, int64_t column) {
  const double beat = beat_quarters(reader);
  if (reader.options->steps_given) return reader.options->steps_per_beat / beat;
  int grid = 0;
  // cells = grid x numerator x 4 / denominator, in integers.
  const uint64_t top = static_cast<uint64_t>(cells) * static_cast<uint64_t>(reader.denominator);
  const uint64_t bottom = static_cast<uint64_t>(reader.numerator) * kQuarterBeats;
  for (int g : kInferredSteps) {
    if (top == bottom * static_cast<uint64_t>(g)) grid = g;
  }
  const double quarter = grid != 0 ? grid : reader.last_grid;
  const uint64_t key = (static_cast<uint64_t>(cells) << 32) | (static_cast<uint64_t>(quarter * 16) << 16) |
                       (static_cast<uint64_t>(reader.numerator) << 8) | static_cast<uint64_t>(reader.denominator);
  if (reader.noted.insert(key).second) {
    if (grid != 0) {
      tab_say(reader, number, column, "note", "%u cells a bar of %d/%d: %g cells a beat (%s)", cells,
              reader.numerator, reader.denominator, grid * beat, grid_name(grid));
    } else {
      tab_say(reader, number, column, "note", "a bar of %u cell%s fits no usual grid of %d/%d: read as %g cells a beat",
              cells, cells == 1 ? "" : "s", reader.numerator, reader.denominator, quarter * beat);
    }
  }
  reader.last_grid = quarter;
  return quarter;
}

// How the system's characters make cells: two a cell under a fitting count line,
// spaces that only group them, or one a cell.
BarMode mode_of(const Reader& reader, std::span<const TabLine> lines, const std::vector<SideLine>& side) {
  for (const SideLine& s : side) {
    // With --steps-per-beat the cells it counts are the count line's, or characters.
    const bool counted = !reader.options->steps_given || s.per_beat == reader.options->steps_per_beat;
    if (s.kind != SideLine::kCount || !counted) continue;
    if (wide_cells_fit(reader, lines, s.columns, 2)) return BarMode::kPairs;
    if (wide_cells_fit(reader, lines, s.columns, 3)) return BarMode::kTriples;
  }
  return spaces_visual(reader, lines) ? BarMode::kSpacesVisual : BarMode::kChars;
}

// Where the lines of a system disagree on the cells of a bar only because `(x)`
// counts as one cell, and agree when its brackets are cells too, the writer has
// lined the columns up: those bars read a character a cell, the ghost note on
// the column of its note. The `measured` lines decide; every line follows.
void widen_ghosts(Reader& reader, std::span<const TabLine> measured, std::span<const TabLine> lines) {
  uint32_t count = 0;
  for (const TabLine& line : measured) count = std::max(count, line.bar_count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t narrow = UINT32_MAX;   // the cells of the bar when every line agrees on them
    uint32_t wide = UINT32_MAX;     // its characters when every line agrees on them
    bool has_group = false;
    for (const TabLine& line : measured) {
      if (k >= line.bar_count) continue;
      const BarSpan& bar = bars_of(reader, line)[k];
      if ((bar.flags & kBarPercent) != 0) continue;
      const uint32_t cells = count_cells(reader.text, bar, BarMode::kChars, line.kind);
      const uint32_t chars = bar.end - bar.begin;
      has_group = has_group || cells != chars;
      narrow = narrow == UINT32_MAX || narrow == cells ? cells : UINT32_MAX - 1;
      wide = wide == UINT32_MAX || wide == chars ? chars : UINT32_MAX - 1;
    }
    if (!has_group || narrow != UINT32_MAX - 1 || wide >= UINT32_MAX - 1) continue;
    for (const TabLine& line : lines) {
      if (k < line.bar_count) bars_of(reader, line)[k].mode = BarMode::kGhostsWide;
    }
  }
}

// `%` bars become the line's bar before, or its label's last bar in the systems
// before (a system may start with one).
void resolve_percent(Reader& reader, std::span<TabLine> lines) {
  for (TabLine& line : lines) {
    for (size_t k = 0; k < line.bar_count; ++k) {
      BarSpan& bar = bars_of(reader, line)[k];
      if ((bar.flags & kBarPercent) == 0) continue;
      const BarSpan* before = k > 0 ? &bars_of(reader, line)[k - 1] : nullptr;
      if (before == nullptr) {
        const auto known = reader.last_bars.find(label_key(reader.text, line));
        if (known != reader.last_bars.end()) before = &known->second;
      }
      if (before == nullptr) {
        tab_say(reader, line.number, tab_column(line, bar.begin), "warning",
                "'%%' repeats no bar before it on this line: it is read as rests");
        bar.begin = bar.end;
        continue;
      }
      bar.begin = before->begin;
      bar.end = before->end;
      bar.mode = before->mode;
    }
  }
  for (const TabLine& line : lines) {
    if (line.bar_count > 0) reader.last_bars[label_key(reader.text, line)] = bars_of(reader, line).back();
  }
}

// A line drawn with fewer bar lines than the others (a crash line across two bars
// as one) but as many cells in all is split where the line with most bars has
// its bar lines, when its own bar lines stand among those.
void align_bars(const Reader& reader, std::span<TabLine> lines) {
  const auto ends_of = [&](const TabLine& line) {
    std::vector<uint64_t> ends;
    uint64_t total = 0;
    for (const BarSpan& bar : bars_of(reader, line)) {
      ends.push_back(total += count_cells(reader.text, bar, bar.mode, line.kind));
    }
    return ends;
  };
  const TabLine* most = nullptr;
  for (const TabLine& line : lines) {
    if (most == nullptr || line.bar_count > most->bar_count) most = &line;
  }
  const std::vector<uint64_t> grid = ends_of(*most);
  for (TabLine& line : lines) {
    if (line.bar_count >= grid.size()) continue;
    const std::vector<uint64_t> ends = ends_of(line);
    if (ends.empty() || ends.back() != grid.back()) continue;
    bool among = true;
    for (size_t k = 0; k < ends.size(); ++k) {
      const bool grows = k == 0 ? ends[k] > 0 : ends[k] > ends[k - 1];
      among = among && grows && std::binary_search(grid.begin(), grid.end(), ends[k]);
    }
    if (!among) continue;
    std::vector<BarSpan> split;
    uint64_t first_cell = 0;
    size_t g = 0;
    for (size_t k = 0; k < line.bar_count; ++k) {
      BarSpan rest = bars_of(reader, line)[k];
      const uint8_t closes = rest.flags & kBarCloses;
      rest.flags &= static_cast<uint8_t>(~kBarCloses);
      while (grid[g] < ends[k]) {
        const uint32_t at = offset_of_cell(reader.text, rest, rest.mode, line.kind,
                                           static_cast<uint32_t>(grid[g] - first_cell));
        split.push_back({rest.begin, at, rest.flags, rest.mode});
        rest.begin = at;
        rest.flags = 0;
        first_cell = grid[g++];
      }
      rest.flags |= closes;
      split.push_back(rest);
      first_cell = grid[g++];
    }
    line.first_bar = static_cast<uint32_t>(reader.layout->bars.size());
    line.bar_count = static_cast<uint32_t>(split.size());
    reader.layout->bars.insert(reader.layout->bars.end(), split.begin(), split.end());
  }
}

// The system's bars: as many as its line with most, each as wide as its widest
// line (a line short of either gets a warning, once a system). A line left out
// (an instrument the kit lacks, or an unknown label) is not measured and gets no
// warning: only the bars that no other line writes (a fill after the groove's
// bars) take its cells, as every bar does when the whole system is left out.
void size_bars(Reader& reader, std::span<const TabLine> lines, System& system) {
  bool any_kept = false;
  for (const TabLine& line : lines) any_kept = any_kept || line.kind != LineKind::kNoSound;
  uint32_t count = 0;
  uint32_t kept = 0;   // bars of the lines measured
  for (const TabLine& line : lines) {
    count = std::max(count, line.bar_count);
    if (!any_kept || line.kind != LineKind::kNoSound) kept = std::max(kept, line.bar_count);
  }
  system.bars.resize(count);
  for (const TabLine& line : lines) {
    const std::span<const BarSpan> bars = bars_of(reader, line);
    const bool measured = !any_kept || line.kind != LineKind::kNoSound;
    for (size_t k = 0; k < bars.size(); ++k) {
      const uint32_t cells = count_cells(reader.text, bars[k], bars[k].mode, line.kind);
      if (measured || k >= kept) system.bars[k].cells = std::max(system.bars[k].cells, cells);
      system.bars[k].flags |= bars[k].flags & (kBarOpens | kBarCloses);
    }
  }
  for (SystemBar& bar : system.bars) bar.cells = std::max<uint32_t>(bar.cells, 1);   // a bar takes time
  for (const TabLine& line : lines) {
    if (line.kind == LineKind::kNoSound) continue;
    const std::span<const BarSpan> bars = bars_of(reader, line);
    if (bars.size() < count) {
      tab_say(reader, line.number, tab_column(line, bars.back().begin), "warning",
              "this line has %zu bar%s and its system %u; the missing bars are rests", bars.size(),
              bars.size() == 1 ? "" : "s", count);
      return;
    }
    for (size_t k = 0; k < bars.size(); ++k) {
      const uint32_t cells = count_cells(reader.text, bars[k], bars[k].mode, line.kind);
      if (cells == system.bars[k].cells || (bars[k].flags & kBarPercent) != 0) continue;
      tab_say(reader, line.number, tab_column(line, bars[k].begin), "warning",
              "bar %zu of this line has %u cells and its system's %u; the shorter bars are padded with rests",
              k + 1, cells, system.bars[k].cells);
      return;
    }
  }
}

// Says a note once a tab, at cell `cell` of bar k of line (none when cell < 0). A
// `%` bar's cells stand in another bar's text: the note falls there, when it does.
void note_once(Reader& reader, const TabLine& line, size_t k, int64_t cell, bool* said, const char* text) {
  const BarSpan& bar = bars_of(reader, line)[k];
  if (cell < 0 || *said || (bar.flags & kBarPercent) != 0) return;
  *said = true;
  const uint32_t at = offset_of_cell(reader.text, bar, bar.mode, line.kind, static_cast<uint32_t>(cell));
  tab_say(reader, line.number, tab_column(line, at), "note", "%s", text);
}

// Each bar's cell length, and what it plays: its hits, the last of them, whether
// that one rings on.
void time_bars(Reader& reader, std::span<const TabLine> lines, System& system) {
  Layout& layout = *reader.layout;
  system.quarters = quarters_a_minute(reader);
  system.bar_samples = static_cast<double>(reader.numerator) * kQuarterBeats / reader.denominator * 60.0 *
                       kSampleRate / system.quarters;
  for (size_t k = 0; k < system.bars.size(); ++k) {
    SystemBar& bar = system.bars[k];
    const TabLine* first = nullptr;
    for (const TabLine& line : lines) {
      if (first == nullptr && k < line.bar_count) first = &line;
    }
    bar.grid = grid_of(reader, bar.cells, first->number, tab_column(*first, bars_of(layout.bars, *first)[k].begin));
    for (const TabLine& line : lines) {
      if (!line_plays(line)) continue;
      int64_t last = -1;
      bool rings = false;
      bool choked = false;
      int64_t choke_cell = -1;   // the first of the bar, when its note is still to be said
      int64_t drag_cell = -1;
      for_cells(reader.text, layout.bars, line, k, [&](const uint8_t* cells, size_t n, size_t first_cell) {
        for (size_t i = 0; i < n; ++i) {
          const uint8_t cell = cells[i];
          if ((cell & kCellChoke) != 0) choked = true;
          if ((cell & kCellChoke) != 0 && choke_cell < 0) choke_cell = static_cast<int64_t>(first_cell + i);
          if ((cell & kCellDrag) != 0 && drag_cell < 0) drag_cell = static_cast<int64_t>(first_cell + i);
          if ((cell & kCellHit) == 0) continue;
          bar.hits += (cell & kCellFlam) != 0 ? 2 : 1;
          layout.flams = layout.flams || (cell & kCellFlam) != 0;
          last = static_cast<int64_t>(first_cell + i);
          rings = drum_rings((cell & kCellOpen) != 0 ? Drum::kOpenHat : line.drum);
          choked = false;
        }
      });
      note_once(reader, line, k, choke_cell, &reader.choke_noted, "'#' chokes the cymbal: it makes no new hit");
      note_once(reader, line, k, drag_cell, &reader.drag_noted,
                "drags and rolls ('d', 'r') are played as their main hit");
      if (last < 0) continue;
      if (last > bar.last_cell) bar.rings = false;
      if (last >= bar.last_cell) {
        bar.last_cell = static_cast<int32_t>(last);
        bar.rings = bar.rings || (rings && !choked);
      }
    }
    layout.total_hits = saturating_add(layout.total_hits, bar.hits);
  }
}

// A system whose lines mostly name no instrument and that plays no hit is not a
// drum part (the six strings of a guitar tab, e|B|G|D|A|E|): it takes no time. A
// silent system of drum lines (a bar of rests, a tom fill) keeps its bars.
bool plays_no_drum(const Reader& reader, std::span<const TabLine> lines) {
  size_t unknown = 0;
  for (const TabLine& line : lines) unknown += line.kind == LineKind::kNoSound && line.what == nullptr ? 1 : 0;
  if (2 * unknown <= lines.size()) return false;
  for (const TabLine& line : lines) {
    if (!line_plays(line)) continue;
    for (const BarSpan& bar : bars_of(reader, line)) {
      if ((bar.flags & kBarPercent) != 0) return false;
      CellCursor cursor = cells_of(bar);
      uint8_t cells[kChunkCells];
      for (size_t n; (n = read_cells(reader.text, &cursor, bar.mode, line.kind, line.drum, cells, kChunkCells)) > 0;) {
        for (size_t i = 0; i < n; ++i) {
          if ((cells[i] & (kCellHit | kCellChoke)) != 0) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

void finish_system(Reader& reader, std::vector<SideLine> below) {
  Layout& layout = *reader.layout;
  const std::span<TabLine> lines(layout.lines.data() + reader.pending, layout.lines.size() - reader.pending);
  std::vector<SideLine> side = std::move(reader.above);
  reader.above.clear();
  side.insert(side.end(), reader.inside.begin(), reader.inside.end());
  reader.inside.clear();
  if (lines.empty()) return;
  side.insert(side.end(), below.begin(), below.end());
  if (plays_no_drum(reader, lines)) {
    tab_say(reader, lines.front().number, 0, "warning",
            "most lines of this system name no instrument and none plays a hit: it is left out and takes no time");
    layout.lines.resize(reader.pending);
    flush_messages(reader);
    return;
  }

  // How the characters make cells is read from the lines that are kept, when two
  // or more are: a line left out follows them, as in size_bars. With fewer, how
  // every line lines up is all there is to go by.
  std::vector<TabLine> kept;
  for (const TabLine& line : lines) {
    if (line.kind != LineKind::kNoSound) kept.push_back(line);
  }
  const std::span<const TabLine> measured = kept.size() < 2 ? std::span<const TabLine>(lines) : kept;
  const BarMode mode = mode_of(reader, measured, side);
  for (TabLine& line : lines) {
    for (BarSpan& bar : bars_of(reader, line)) bar.mode = mode;
  }
  if (mode == BarMode::kChars && measured.size() > 1) widen_ghosts(reader, measured, lines);
  System system;
  system.first_line = static_cast<uint32_t>(reader.pending);
  system.line_count = static_cast<uint32_t>(lines.size());
  std::vector<std::vector<BarSpan>> written;
  bool accents = false;
  for (const SideLine& s : side) accents = accents || s.kind == SideLine::kAccents;
  if (accents) {
    for (const TabLine& line : lines) {
      const std::span<const BarSpan> bars = bars_of(layout.bars, line);
      written.emplace_back(bars.begin(), bars.end());
    }
  }
  resolve_percent(reader, lines);
  // Marks fall on the bars as written, counted once `%` bars are resolved, and
  // land on the bars as align_bars leaves them.
  std::vector<std::vector<uint64_t>> starts;
  if (accents) {
    for (const TabLine& line : lines) starts.push_back(bar_starts(reader, line));
  }
  align_bars(reader, lines);
  for (const SideLine& s : side) {
    if (s.kind == SideLine::kAccents) place_marks(reader, system, lines, written, starts, s);
  }
  std::stable_sort(system.marks.begin(), system.marks.end(),
                   [](const Mark& a, const Mark& b) { return a.bar != b.bar ? a.bar < b.bar : a.cell < b.cell; });
  size_bars(reader, lines, system);
  const int64_t block = read_repeats(reader, lines, side, system);
  time_bars(reader, lines, system);

  const auto index = static_cast<uint32_t>(layout.systems.size());
  layout.systems.push_back(std::move(system));
  reader.pending = layout.lines.size();
  plan_items(reader, index, block);
  flush_messages(reader);
}

}  // namespace drumrender
