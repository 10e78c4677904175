// Accent marks: where the marks of an accent line over, under or between the
// lines of a system fall, as steps of the system (a bar and a cell), read from
// the columns of its lines as written.
#include <algorithm>
#include <vector>

#include "import/tab_layout.h"

namespace drumrender {

namespace {

constexpr uint64_t kNoCell = UINT64_MAX;

// The cell of line under each of `columns` (ascending display columns), counted
// from the line's first cell, or kNoCell. `written` are the line's bars as written
// and `starts` the cells before each of them once `%` bars are resolved; a `%`
// bar maps its columns evenly onto the cells it repeats. One walk along the line.
std::vector<uint64_t> cells_under(const Reader& reader, const TabLine& line, const std::vector<BarSpan>& written,
                                  const std::vector<uint64_t>& starts, const std::vector<uint32_t>& columns) {
  std::vector<uint64_t> cells(columns.size(), kNoCell);
  size_t m = 0;
  uint32_t at = line.begin;
  uint32_t column = 0;
  for (size_t k = 0; k < written.size() && m < columns.size(); ++k) {
    const BarSpan& span = written[k];
    const uint32_t left = advance_column(reader.text, at, column, span.begin);
    const uint32_t right = advance_column(reader.text, span.begin, left, span.end);
    at = span.end;
    column = right;
    while (m < columns.size() && columns[m] < left) ++m;
    const uint64_t count = starts[k + 1] - starts[k];
    if ((span.flags & kBarPercent) != 0 || span.mode == BarMode::kPairs || span.mode == BarMode::kTriples) {
      for (; m < columns.size() && columns[m] < right; ++m) {
        const uint64_t cell = (span.flags & kBarPercent) != 0 ? (columns[m] - left) * count / (right - left)
                                                               : (columns[m] - left) / cell_width(span.mode);
        if (cell < count) cells[m] = starts[k] + cell;
      }
      continue;
    }
    uint64_t n = 0;
    uint32_t from = left;
    for (uint32_t i = span.begin; i < span.end && m < columns.size() && columns[m] < right;) {
      const bool blank = reader.text[i] == ' ' || reader.text[i] == '\t';
      const bool ghost = span.mode != BarMode::kGhostsWide && i + 2 < span.end && reader.text[i] == '(' &&
                         reader.text[i + 2] == ')';
      const uint32_t width = ghost ? 3 : 1;
      const uint32_t to = advance_column(reader.text, i, from, i + width);
      const bool cell = !(blank && span.mode == BarMode::kSpacesVisual);
      for (; m < columns.size() && columns[m] < to; ++m) {
        if (cell && columns[m] >= from) cells[m] = starts[k] + n;
      }
      n += cell ? 1 : 0;
      from = to;
      i += width;
    }
  }
  return cells;
}

// Whether the columns of a line as written are its cells: no `(x)` among its bars
// that reads as one cell of three characters (which shifts every column after it).
bool columns_are_cells(const Reader& reader, const TabLine& line, const std::vector<BarSpan>& written) {
  for (const BarSpan& bar : written) {
    if (bar.mode != BarMode::kChars && bar.mode != BarMode::kSpacesVisual) continue;
    if ((bar.flags & kBarPercent) != 0) continue;
    if (count_cells(reader.text, bar, BarMode::kChars, line.kind) != bar.end - bar.begin) return false;
  }
  return true;
}

// The cells that lines give for one mark, counted: a few candidates each with its
// votes, in the order first seen (a summary that is exact while at most
// kCandidates cells are named, and stays that small for any number of lines).
constexpr size_t kCandidates = 4;
struct Votes {
  uint64_t cell[kCandidates];
  uint32_t votes[kCandidates];
  uint8_t used = 0;
};

void add_vote(Votes& v, uint64_t cell) {
  for (uint8_t k = 0; k < v.used; ++k) {
    if (v.cell[k] == cell) {
      ++v.votes[k];
      return;
    }
  }
  if (v.used < kCandidates) {
    v.cell[v.used] = cell;
    v.votes[v.used++] = 1;
    return;
  }
  uint8_t kept = 0;   // full: every count loses one, as in Misra and Gries' summary
  for (uint8_t k = 0; k < v.used; ++k) {
    if (--v.votes[k] == 0) continue;
    v.cell[kept] = v.cell[k];
    v.votes[kept++] = v.votes[k];
  }
  v.used = kept;
}

// The cell with most votes, the first seen of a tie; kNoCell when none.
uint64_t best_vote(const Votes& v) {
  uint64_t cell = kNoCell;
  uint32_t most = 0;
  for (uint8_t k = 0; k < v.used; ++k) {
    if (v.votes[k] > most) {
      cell = v.cell[k];
      most = v.votes[k];
    }
  }
  return cell;
}

}  // namespace

// The cells before each bar of line, as it is now.
std::vector<uint64_t> bar_starts(const Reader& reader, const TabLine& line) {
  std::vector<uint64_t> starts{0};
  for (const BarSpan& bar : bars_of(reader, line)) {
    starts.push_back(starts.back() + count_cells(reader.text, bar, bar.mode, line.kind));
  }
  return starts;
}

// The marks of an accent line, on the cells of the system's lines under them. A
// mark accents one step of the system, on every line: where the lines disagree on
// the cell under it (a line whose `(x)` ghosts shift its columns, a line drawn a
// character longer), the lines whose columns are their cells decide, the most of
// them. Marks over no cell get a warning; a line of `A`s that are not all over
// cells is text (a section name).
void place_marks(Reader& reader, System& system, std::span<const TabLine> lines,
                 const std::vector<std::vector<BarSpan>>& written, const std::vector<std::vector<uint64_t>>& starts,
                 const SideLine& side) {
  const size_t count = side.columns.size();
  std::vector<Votes> true_votes(count);   // of the lines whose columns are their cells
  std::vector<Votes> all_votes(count);
  std::vector<bool> landed(count, false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!line_plays(lines[i])) continue;
    const bool true_columns = columns_are_cells(reader, lines[i], written[i]);
    const std::vector<uint64_t> under = cells_under(reader, lines[i], written[i], starts[i], side.columns);
    const std::vector<uint64_t> now = bar_starts(reader, lines[i]);
    for (size_t m = 0; m < count; ++m) {
      uint64_t cell = under[m];   // bar << 32 | cell, or kNoCell
      if (cell == kNoCell) continue;
      const auto k = static_cast<uint64_t>(std::upper_bound(now.begin(), now.end(), cell) - now.begin()) - 1;
      if (k + 1 >= now.size()) continue;
      cell = k << 32 | (cell - now[k]);
      landed[m] = true;
      add_vote(all_votes[m], cell);
      if (true_columns) add_vote(true_votes[m], cell);
    }
  }
  for (size_t m = 0; m < count; ++m) {
    if (landed[m] || side.letters_only) continue;
    tab_say(reader, side.number, side.columns[m] + 1, "warning", "this accent mark is over no cell: it is ignored");
  }
  if (side.letters_only && std::find(landed.begin(), landed.end(), false) != landed.end()) return;
  for (size_t m = 0; m < count; ++m) {
    uint64_t best = best_vote(true_votes[m]);
    if (best == kNoCell) best = best_vote(all_votes[m]);
    if (best == kNoCell) continue;
    system.marks.push_back({static_cast<uint32_t>(best >> 32), static_cast<uint32_t>(best & 0xFFFFFFFFU), kAllLines});
  }
}

}  // namespace drumrender
