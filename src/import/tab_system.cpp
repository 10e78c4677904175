// Laying out one system of a tab: how its characters make cells, its bars and
// their timing, its accents and repeats, and its place in the play order.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "import/tab_layout.h"

namespace drumrender {

namespace {

constexpr uint32_t kQuarterBeats = 4;                       // a beat is a quarter note
constexpr int kInferredSteps[] = {2, 3, 4, 6, 8};           // cells a beat read from a bar's cells

// Whether counts two columns apart, over the bars of the system's first line,
// make its cells two characters wide: the counts stand on every other column of
// each bar they cover and fill it, and every note of every line stands on one.
bool pairs_fit(const Reader& reader, const std::vector<TabLine>& lines, const std::vector<uint32_t>& counts) {
  if (counts.size() < 2 || lines.empty()) return false;
  const TabLine& ref = lines.front();
  size_t c = 0;
  for (const BarSpan& bar : ref.bars) {
    const uint32_t left = display_column(reader.text, ref.begin, bar.begin);
    const uint32_t right = display_column(reader.text, ref.begin, bar.end);
    if (c < counts.size() && counts[c] < left) return false;
    uint32_t n = 0;
    while (c < counts.size() && counts[c] < right) {
      if (counts[c] != left + 2 * n) return false;
      ++n;
      ++c;
    }
    if (n > 0 && right - left != 2 * n && right - left != 2 * n - 1) return false;
  }
  if (c < counts.size()) return false;
  for (const TabLine& line : lines) {
    for (const BarSpan& bar : line.bars) {
      if ((bar.flags & kBarPercent) == 0 && !shape_of(reader.text, bar, line.kind).notes_even) return false;
    }
  }
  return true;
}

// Whether the spaces inside the system's bars only group its cells: some bar has
// one, no two stand together between cells, and without them the lines agree on
// the cells of every bar.
bool spaces_visual(const Reader& reader, const std::vector<TabLine>& lines) {
  bool any = false;
  std::vector<uint32_t> cells;
  for (const TabLine& line : lines) {
    for (size_t k = 0; k < line.bars.size(); ++k) {
      if ((line.bars[k].flags & kBarPercent) != 0) continue;
      const BarShape shape = shape_of(reader.text, line.bars[k], line.kind);
      any = any || shape.has_space;
      if (shape.longest_inner_space_run > 1) return false;
      if (cells.size() <= k) cells.resize(k + 1, UINT32_MAX);
      if (cells[k] == UINT32_MAX) cells[k] = shape.cells_without_spaces;
      if (cells[k] != shape.cells_without_spaces) return false;
    }
  }
  return any;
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
  if (std::find(reader.noted.begin(), reader.noted.end(), key) == reader.noted.end()) {
    reader.noted.push_back(key);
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

// Appends bars [from, to) of a system, played once.
void add_item(Layout& layout, uint32_t system, uint32_t from, uint32_t to) {
  const System& s = layout.systems[system];
  PlayItem item{system, from, to, 1, 0, 0};
  for (uint32_t k = from; k < to; ++k) {
    item.duration += s.bars[k].step * s.bars[k].cells;
    item.hits += s.bars[k].hits;
  }
  layout.items.push_back(item);
  layout.planned += item.duration;
}

// Plays items [from, end) `count` times in all: one item plays more passes, several
// are copied; what reaches past the longest groove is only counted.
void repeat_items(Layout& layout, size_t from, int64_t count) {
  const size_t end = layout.items.size();
  if (count <= 1 || from >= end) return;
  if (end - from == 1) {
    PlayItem& item = layout.items[from];
    const long double pass = item.duration * static_cast<long double>(item.times);
    const int64_t more = item.times * (count - 1);
    int64_t kept = more;
    if (pass > 0) {
      const long double room = (kMaxGrooveSamples - layout.planned) / pass + 1;
      kept = room < static_cast<long double>(count - 1) ? std::max<int64_t>(static_cast<int64_t>(room), 0) : count - 1;
      kept *= item.times;
    }
    layout.left_out = saturating_add(layout.left_out, (more - kept) * item.hits);
    layout.beyond += static_cast<long double>(more - kept) * item.duration;
    layout.planned += static_cast<long double>(kept) * item.duration;
    item.times += kept;
    return;
  }
  for (int64_t copy = 1; copy < count; ++copy) {
    for (size_t i = from; i < end; ++i) {
      const PlayItem item = layout.items[i];
      const long double all = item.duration * static_cast<long double>(item.times);
      if (layout.planned >= kMaxGrooveSamples) {
        layout.left_out = saturating_add(layout.left_out, item.hits * item.times);
        layout.beyond += all;
        continue;
      }
      layout.items.push_back(item);
      layout.planned += all;
    }
  }
}

// The cell of line under display column `column`, when one is: its bar and cell.
// `written` are the line's bars as written; a `%` bar (resolved in line.bars) maps
// its columns evenly onto the cells it repeats.
bool cell_at_column(const Reader& reader, const TabLine& line, const std::vector<BarSpan>& written, uint32_t column,
                    uint32_t* bar, uint32_t* cell) {
  for (size_t k = 0; k < written.size(); ++k) {
    const BarSpan& span = written[k];
    const uint32_t left = display_column(reader.text, line.begin, span.begin);
    const uint32_t right = display_column(reader.text, line.begin, span.end);
    if (column < left || column >= right) continue;
    *bar = static_cast<uint32_t>(k);
    if ((span.flags & kBarPercent) != 0) {
      const uint64_t cells = count_cells(reader.text, line.bars[k], line.bars[k].mode, line.kind);
      *cell = static_cast<uint32_t>((column - left) * cells / (right - left));
      return cells > 0;
    }
    if (span.mode == BarMode::kPairs) {
      *cell = (column - left) / 2;
      return true;
    }
    uint32_t n = 0;
    for (uint32_t at = span.begin; at < span.end; ++at) {
      const bool blank = reader.text[at] == ' ' || reader.text[at] == '\t';
      const bool ghost = at + 2 < span.end && reader.text[at] == '(' && reader.text[at + 2] == ')';
      const uint32_t from = display_column(reader.text, line.begin, at);
      const uint32_t to = from + (ghost ? 3 : 1);
      if (blank && span.mode == BarMode::kSpacesVisual) {
        if (column == from) return false;
        continue;
      }
      if (column >= from && column < to) {
        *cell = n;
        return true;
      }
      if (ghost) at += 2;
      ++n;
    }
    return false;
  }
  return false;
}

// The marks of an accent line, on the cells of the system's lines under them.
// Marks over no cell get a warning; a line of `A`s that are not all over cells is
// text (a section name).
void place_marks(Reader& reader, System& system, const std::vector<TabLine>& lines,
                 const std::vector<std::vector<BarSpan>>& written, const SideLine& side) {
  std::vector<Mark> marks;
  size_t landed = 0;
  for (uint32_t column : side.columns) {
    bool any = false;
    for (uint32_t i = 0; i < lines.size(); ++i) {
      Mark mark{0, 0, i};
      if (line_plays(lines[i]) && cell_at_column(reader, lines[i], written[i], column, &mark.bar, &mark.cell)) {
        marks.push_back(mark);
        any = true;
      }
    }
    landed += any ? 1 : 0;
    if (!any && !side.letters_only) {
      tab_say(reader, side.number, column + 1, "warning", "this accent mark is over no cell: it is ignored");
    }
  }
  if (side.letters_only && landed < side.columns.size()) return;
  system.marks.insert(system.marks.end(), marks.begin(), marks.end());
}

// How the system's characters make cells: two a cell under a fitting count line,
// spaces that only group them, or one a cell.
BarMode mode_of(const Reader& reader, const std::vector<TabLine>& lines, const std::vector<SideLine>& side) {
  for (const SideLine& s : side) {
    if (s.kind == SideLine::kCount && pairs_fit(reader, lines, s.columns)) return BarMode::kPairs;
  }
  return spaces_visual(reader, lines) ? BarMode::kSpacesVisual : BarMode::kChars;
}

// `%` bars become the line's bar before, or its label's last bar in the systems
// before (a system may start with one).
void resolve_percent(Reader& reader, std::vector<TabLine>& lines) {
  for (TabLine& line : lines) {
    for (size_t k = 0; k < line.bars.size(); ++k) {
      BarSpan& bar = line.bars[k];
      if ((bar.flags & kBarPercent) == 0) continue;
      const BarSpan* before = k > 0 ? &line.bars[k - 1] : nullptr;
      for (const auto& [key, span] : reader.last_bars) {
        if (before == nullptr && key == line.key) before = &span;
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
    if (line.bars.empty()) continue;
    auto known = std::find_if(reader.last_bars.begin(), reader.last_bars.end(),
                              [&](const auto& entry) { return entry.first == line.key; });
    if (known != reader.last_bars.end()) {
      known->second = line.bars.back();
    } else {
      reader.last_bars.emplace_back(line.key, line.bars.back());
    }
  }
}

// A line drawn with fewer bar lines than the others (a crash line across two bars
// as one) but as many cells in all is split where the line with most bars has
// its bar lines, when its own bar lines stand among those.
void align_bars(const Reader& reader, std::vector<TabLine>& lines) {
  const auto ends_of = [&](const TabLine& line) {
    std::vector<uint64_t> ends;
    uint64_t total = 0;
    for (const BarSpan& bar : line.bars) ends.push_back(total += count_cells(reader.text, bar, bar.mode, line.kind));
    return ends;
  };
  const TabLine* most = nullptr;
  for (const TabLine& line : lines) {
    if (most == nullptr || line.bars.size() > most->bars.size()) most = &line;
  }
  const std::vector<uint64_t> grid = ends_of(*most);
  for (TabLine& line : lines) {
    if (line.bars.size() >= grid.size()) continue;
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
    for (size_t k = 0; k < line.bars.size(); ++k) {
      BarSpan rest = line.bars[k];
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
    line.bars = std::move(split);
  }
}

// The system's bars: as many as its line with most, each as wide as its widest
// line (a line short of either gets a warning, once a system).
void size_bars(Reader& reader, const std::vector<TabLine>& lines, System& system) {
  size_t count = 0;
  for (const TabLine& line : lines) count = std::max(count, line.bars.size());
  system.bars.resize(count);
  for (const TabLine& line : lines) {
    for (size_t k = 0; k < line.bars.size(); ++k) {
      const uint32_t cells = count_cells(reader.text, line.bars[k], line.bars[k].mode, line.kind);
      system.bars[k].cells = std::max(system.bars[k].cells, cells);
      system.bars[k].flags |= line.bars[k].flags & (kBarOpens | kBarCloses);
    }
  }
  for (SystemBar& bar : system.bars) bar.cells = std::max<uint32_t>(bar.cells, 1);   // a bar takes time
  for (const TabLine& line : lines) {
    if (line.bars.size() < count) {
      tab_say(reader, line.number, tab_column(line, line.bars.back().begin), "warning",
              "this line has %zu bar%s and its system %zu; the missing bars are rests", line.bars.size(),
              line.bars.size() == 1 ? "" : "s", count);
      return;
    }
    for (size_t k = 0; k < line.bars.size(); ++k) {
      const uint32_t cells = count_cells(reader.text, line.bars[k], line.bars[k].mode, line.kind);
      if (cells == system.bars[k].cells || (line.bars[k].flags & kBarPercent) != 0) continue;
      tab_say(reader, line.number, tab_column(line, line.bars[k].begin), "warning",
              "bar %zu of this line has %u cells and its system's %u; the shorter bars are padded with rests",
              k + 1, cells, system.bars[k].cells);
      return;
    }
  }
}

int64_t capped_repeat(Reader& reader, int64_t count, int64_t number) {
  if (count <= kMaxTabRepeat) return count;
  tab_say(reader, number, 0, "warning", "repeat count capped at %" PRId64, kMaxTabRepeat);
  return kMaxTabRepeat;
}

// The repeat counts: after a closing `:|` one counts its section (kept in the
// bar), else the system; the count of the system is returned (0: once).
int64_t read_repeats(Reader& reader, const std::vector<TabLine>& lines, const std::vector<SideLine>& side,
                     System& system) {
  int64_t block = 0;
  int64_t block_line = lines.front().number;
  for (const TabLine& line : lines) {
    if (line.repeat == 0 || line.bars.empty()) continue;
    const size_t last = line.bars.size() - 1;
    const bool closes = (line.bars[last].flags & kBarCloses) != 0;
    int64_t& count = closes ? system.bars[last].close_count : block;
    if (count != 0 && count != line.repeat) {
      tab_say(reader, line.number, 0, "warning",
              "lines of this system give different repeat counts; it plays %" PRId64 " times",
              std::min(std::max(count, line.repeat), kMaxTabRepeat));
    }
    if (line.repeat > count) {
      count = line.repeat;
      if (!closes) block_line = line.number;
    }
  }
  for (const SideLine& s : side) {
    if (s.kind == SideLine::kRepeat && s.repeat > block) {
      block = s.repeat;
      block_line = s.number;
    }
  }
  for (SystemBar& bar : system.bars) bar.close_count = capped_repeat(reader, bar.close_count, lines.front().number);
  return capped_repeat(reader, block, block_line);
}

// Each bar's cell length, and what it plays: its hits, the last of them, whether
// that one rings on.
void time_bars(Reader& reader, const std::vector<TabLine>& lines, System& system) {
  Layout& layout = *reader.layout;
  for (size_t k = 0; k < system.bars.size(); ++k) {
    SystemBar& bar = system.bars[k];
    const TabLine* first = nullptr;
    for (const TabLine& line : lines) {
      if (first == nullptr && k < line.bars.size()) first = &line;
    }
    const double grid = grid_of(reader, bar.cells, first->number, tab_column(*first, first->bars[k].begin));
    const double quarters = quarters_a_minute(reader);
    bar.step = kSamplesPerMinute / (static_cast<long double>(quarters) * grid);
    bar.bar_samples = static_cast<double>(reader.numerator) * kQuarterBeats / reader.denominator * 60.0 *
                      kSampleRate / quarters;
    for (const TabLine& line : lines) {
      if (!line_plays(line)) continue;
      int64_t last = -1;
      bool rings = false;
      bool choked = false;
      for_cells(reader.text, line, k, [&](const uint8_t* cells, size_t n, size_t first_cell) {
        for (size_t i = 0; i < n; ++i) {
          const uint8_t cell = cells[i];
          if ((cell & kCellChoke) != 0) choked = true;
          if ((cell & kCellHit) == 0) continue;
          bar.hits += (cell & kCellFlam) != 0 ? 2 : 1;
          layout.flams = layout.flams || (cell & kCellFlam) != 0;
          last = static_cast<int64_t>(first_cell + i);
          rings = drum_rings((cell & kCellOpen) != 0 ? Drum::kOpenHat : line.drum);
          choked = false;
        }
      });
      if (last < 0) continue;
      if (last > bar.last_cell) bar.rings = false;
      if (last >= bar.last_cell) {
        bar.last_cell = last;
        bar.rings = bar.rings || (rings && !choked);
      }
    }
    layout.total_hits = saturating_add(layout.total_hits, bar.hits);
  }
}

// Appends the system's bars to the play order: a section between `|:` and `:|`
// (or from the last `:|`, across systems) again, then the whole system xN.
void plan_items(Reader& reader, uint32_t index, int64_t block) {
  Layout& layout = *reader.layout;
  const std::vector<SystemBar>& bars = layout.systems[index].bars;
  const size_t first_item = layout.items.size();
  uint32_t from = 0;
  for (uint32_t k = 0; k < bars.size(); ++k) {
    if ((bars[k].flags & kBarOpens) != 0) {
      if (k > from) add_item(layout, index, from, k);
      from = k;
      reader.section_start = layout.items.size();
    }
    if ((bars[k].flags & kBarCloses) != 0) {
      add_item(layout, index, from, k + 1);
      from = k + 1;
      repeat_items(layout, reader.section_start, bars[k].close_count > 0 ? bars[k].close_count : 2);
      reader.section_start = layout.items.size();
    }
  }
  if (from < bars.size()) add_item(layout, index, from, static_cast<uint32_t>(bars.size()));
  repeat_items(layout, first_item, block);
}

}  // namespace

void finish_system(Reader& reader, std::vector<SideLine> below) {
  Layout& layout = *reader.layout;
  std::vector<TabLine> lines = std::move(reader.pending);
  reader.pending.clear();
  std::vector<SideLine> side = std::move(reader.above);
  reader.above.clear();
  if (lines.empty()) return;
  side.insert(side.end(), below.begin(), below.end());

  const BarMode mode = mode_of(reader, lines, side);
  for (TabLine& line : lines) {
    for (BarSpan& bar : line.bars) bar.mode = mode;
  }
  System system;
  system.first_line = static_cast<uint32_t>(layout.lines.size());
  system.line_count = static_cast<uint32_t>(lines.size());
  std::vector<std::vector<BarSpan>> written;
  for (const SideLine& s : side) {
    if (s.kind == SideLine::kAccents && written.empty()) {
      for (const TabLine& line : lines) written.push_back(line.bars);
    }
  }
  resolve_percent(reader, lines);
  for (const SideLine& s : side) {
    if (s.kind == SideLine::kAccents) place_marks(reader, system, lines, written, s);
  }
  // Marks are placed on the bars as written; align_bars may split them.
  const auto starts_of = [&](const TabLine& line) {
    std::vector<uint64_t> starts{0};
    for (const BarSpan& bar : line.bars) {
      starts.push_back(starts.back() + count_cells(reader.text, bar, bar.mode, line.kind));
    }
    return starts;
  };
  std::vector<std::vector<uint64_t>> before;
  for (const TabLine& line : lines) before.push_back(system.marks.empty() ? std::vector<uint64_t>{} : starts_of(line));
  align_bars(reader, lines);
  for (Mark& mark : system.marks) {
    const uint64_t cell = before[mark.line][mark.bar] + mark.cell;
    const std::vector<uint64_t> after = starts_of(lines[mark.line]);
    const auto k = static_cast<size_t>(std::upper_bound(after.begin(), after.end(), cell) - after.begin()) - 1;
    mark.bar = static_cast<uint32_t>(k);
    mark.cell = static_cast<uint32_t>(cell - after[k]);
  }
  std::stable_sort(system.marks.begin(), system.marks.end(),
                   [](const Mark& a, const Mark& b) { return a.bar != b.bar ? a.bar < b.bar : a.cell < b.cell; });
  size_bars(reader, lines, system);
  const int64_t block = read_repeats(reader, lines, side, system);
  time_bars(reader, lines, system);

  const auto index = static_cast<uint32_t>(layout.systems.size());
  layout.systems.push_back(std::move(system));
  for (TabLine& line : lines) layout.lines.push_back(std::move(line));
  plan_items(reader, index, block);
  flush_messages(reader);
}

}  // namespace drumrender
