// The reader's second pass: plays the layout bar by bar, a chunk of cells of all
// the system's lines at a time, into the groove or straight into the score.
#include "import/tab.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "import/tab_layout.h"

namespace drumrender {

namespace {

constexpr int64_t kFlamSamples = 30 * kSampleRate / 1000;   // the grace note's lead: 30 ms
constexpr double kFlamLevel = 1.0 / 3;                      // the grace note's level, of its hit's
constexpr size_t kMatrixBytes = size_t{4} << 20;             // cells decoded at once, at most (but a line each)

struct HitSink {
  int (*put)(void* context, const Hit& hit);
  void* context;
};

double level_of(uint8_t cell, LineKind kind, bool accented) {
  const bool foot = kind == LineKind::kFootHat;
  if (accented || (cell & kCellAccent) != 0) return foot ? kLevelNormal : kLevelAccent;
  if ((cell & kCellGhost) != 0) return kLevelGhost;
  return foot ? kLevelFoot : kLevelNormal;
}

// Hits in time order. Without flams they come in order and go straight to the
// sink. A flam's grace note comes 30 ms before its hit, so with flams the hits and
// the grace notes wait in two queues, each in order, and are merged once no later
// cell can come before them; at one sample the hits go first, as they were made
// first.
struct HitQueue {
  bool hold;
  std::deque<Hit> hits;
  std::deque<Hit> graces;
  HitSink sink;
};

int queue_hit(HitQueue& queue, const Hit& hit, bool grace) {
  if (!queue.hold) return queue.sink.put(queue.sink.context, hit);
  (grace ? queue.graces : queue.hits).push_back(hit);
  return 0;
}

// Passes on the held hits before `sample`.
int flush_before(HitQueue& queue, int64_t sample) {
  for (;;) {
    const bool hit = !queue.hits.empty() && queue.hits.front().sample < sample;
    const bool grace = !queue.graces.empty() && queue.graces.front().sample < sample;
    if (!hit && !grace) return 0;
    const bool take_hit = hit && (!grace || queue.hits.front().sample <= queue.graces.front().sample);
    std::deque<Hit>& from = take_hit ? queue.hits : queue.graces;
    if (queue.sink.put(queue.sink.context, from.front()) != 0) return -1;
    from.pop_front();
  }
}

// Plays the layout's hits before sample `stop` into sink. 0, or -1 when it fails.
int play(const char* text, const Layout& layout, int64_t stop, HitSink sink) {
  size_t width = 0;
  for (const System& system : layout.systems) width = std::max<size_t>(width, system.line_count);
  std::vector<uint8_t> matrix;
  std::vector<uint8_t> column_accent(kChunkCells);
  std::vector<CellCursor> cursors(width);
  std::vector<BarMode> modes(width);
  HitQueue queue{layout.flams, {}, {}, sink};
  Walk walk;
  while (next_bar(layout, &walk)) {
    if (walk.start >= stop) break;
    const System& system = layout.systems[walk.system];
    const SystemBar& bar = system.bars[walk.bar];
    const TabLine* lines = &layout.lines[system.first_line];
    const long double step = step_of(system, bar);
    // Cells of every line at once, a chunk of the bar at a time, within a budget.
    const size_t chunk = std::clamp<size_t>(kMatrixBytes / system.line_count, 1, kChunkCells);
    if (matrix.size() < chunk * system.line_count) matrix.resize(chunk * system.line_count);
    for (uint32_t i = 0; i < system.line_count; ++i) {
      const bool has = walk.bar < lines[i].bar_count;
      const BarSpan none{0, 0, 0, BarMode::kChars};
      const BarSpan& span = has ? bars_of(layout.bars, lines[i])[walk.bar] : none;
      cursors[i] = cells_of(span);
      modes[i] = span.mode;
    }
    auto mark = std::lower_bound(system.marks.begin(), system.marks.end(), walk.bar,
                                 [](const Mark& m, uint32_t k) { return m.bar < k; });
    for (uint32_t first = 0; first < bar.cells; first += chunk) {
      const size_t n = std::min<size_t>(chunk, bar.cells - first);
      std::fill(column_accent.begin(), column_accent.begin() + static_cast<std::ptrdiff_t>(n), 0);
      for (uint32_t i = 0; i < system.line_count; ++i) {
        uint8_t* row = &matrix[i * chunk];
        const size_t got = read_cells(text, &cursors[i], modes[i], lines[i].kind, lines[i].drum, row, n);
        std::memset(row + got, 0, n - got);
      }
      for (; mark != system.marks.end() && mark->bar == walk.bar && mark->cell < first + n; ++mark) {
        if (mark->cell < first) continue;
        if (mark->line == kAllLines) {
          column_accent[mark->cell - first] = 1;
        } else {
          matrix[mark->line * chunk + (mark->cell - first)] |= kCellAccent;
        }
      }
      for (size_t c = 0; c < n; ++c) {
        const int64_t sample = cell_sample(walk.start, step, static_cast<int64_t>(first + c));
        if (sample >= stop) return flush_before(queue, INT64_MAX);
        if (queue.hold && flush_before(queue, sample - kFlamSamples) != 0) return -1;
        bool accented = column_accent[c] != 0;
        for (uint32_t i = 0; i < system.line_count; ++i) {
          accented = accented || (lines[i].kind == LineKind::kAccent && (matrix[i * chunk + c] & kCellHit) != 0);
        }
        for (uint32_t i = 0; i < system.line_count; ++i) {
          const uint8_t cell = matrix[i * chunk + c];
          if ((cell & kCellHit) == 0 || !line_plays(lines[i])) continue;
          const Drum drum = (cell & kCellOpen) != 0 ? Drum::kOpenHat : lines[i].drum;
          const double level = level_of(cell, lines[i].kind, accented);
          if ((cell & kCellFlam) != 0) {
            const Hit grace{std::max<int64_t>(sample - kFlamSamples, 0), drum, level * kFlamLevel, lines[i].number};
            if (queue_hit(queue, grace, true) != 0) return -1;
          }
          if (queue_hit(queue, {sample, drum, level, lines[i].number}, false) != 0) return -1;
        }
      }
    }
  }
  return flush_before(queue, INT64_MAX);
}

int put_in_groove(void* context, const Hit& hit) {
  static_cast<Groove*>(context)->hits.push_back(hit);
  return 0;
}

int put_in_score(void* context, const Hit& hit) { return write_hit(static_cast<ScoreStream*>(context), hit); }

}  // namespace

int parse_tab(const char* text, size_t size, const TabOptions& options, const Source& source, Groove* groove) {
  *groove = Groove{};
  Layout layout;
  if (read_layout(text, size, options, source, &layout) != 0) return kTabNoHits;
  if (layout.length > kMaxGrooveSamples) report_cut(source, layout.length, layout.left_out);
  groove->length = std::min(layout.length, kMaxGrooveSamples);
  play(text, layout, groove->length, {put_in_groove, groove});
  return 0;
}

int write_tab_score(const char* text, size_t size, const TabOptions& options, bool synth, const Source& source,
                    std::FILE* out) {
  Layout layout;
  if (read_layout(text, size, options, source, &layout) != 0) return kTabNoHits;
  ScoreStream stream;
  if (begin_score(&stream, out, synth, source, layout.length, layout.left_out) != 0) return kTabWriteFailed;
  if (play(text, layout, stream.length, {put_in_score, &stream}) != 0) return kTabWriteFailed;
  return end_score(&stream) == 0 ? 0 : kTabWriteFailed;
}

}  // namespace drumrender
