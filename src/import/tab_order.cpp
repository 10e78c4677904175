// The play order of a tab: which bars of each system play, and how many times,
// from its `|:` `:|` sections and the repeat counts on its lines, under it or in
// the heading over it. Repeats that reach past the longest groove are counted
// (their hits and samples), not kept.
#include <algorithm>
#include <cinttypes>
#include <vector>

#include "import/tab_layout.h"

namespace drumrender {

namespace {

// Appends bars [from, to) of a system, played once.
void add_item(Layout& layout, uint32_t system, uint32_t from, uint32_t to) {
  const System& s = layout.systems[system];
  PlayItem item{system, from, to, 1, 0, 0};
  for (uint32_t k = from; k < to; ++k) {
    item.duration += step_of(s, s.bars[k]) * s.bars[k].cells;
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
    layout.left_out = saturating_add(layout.left_out, saturating_mul(more - kept, item.hits));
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
        layout.left_out = saturating_add(layout.left_out, saturating_mul(item.hits, item.times));
        layout.beyond += all;
        continue;
      }
      layout.items.push_back(item);
      layout.planned += all;
    }
  }
}

int64_t capped_repeat(Reader& reader, int64_t count, int64_t number) {
  if (count <= kMaxTabRepeat) return count;
  tab_say(reader, number, 0, "warning", "repeat count capped at %" PRId64, kMaxTabRepeat);
  return kMaxTabRepeat;
}

}  // namespace

// The repeat counts: after a closing `:|` one counts its section (kept in the
// bar), else the system; the count of the system is returned (0: once).
int64_t read_repeats(Reader& reader, std::span<const TabLine> lines, const std::vector<SideLine>& side,
                     System& system) {
  int64_t block = 0;
  int64_t block_line = lines.front().number;
  std::vector<int64_t> closes(system.bars.size(), 0);
  for (const TabLine& line : lines) {
    if (line.repeat == 0 || line.bar_count == 0) continue;
    const size_t last = line.bar_count - 1;
    const bool closing = (bars_of(reader, line)[last].flags & kBarCloses) != 0;
    int64_t& count = closing ? closes[last] : block;
    if (count != 0 && count != line.repeat) {
      tab_say(reader, line.number, 0, "warning",
              "lines of this system give different repeat counts; it plays %" PRId64 " times",
              std::min<int64_t>(std::max<int64_t>(count, line.repeat), kMaxTabRepeat));
    }
    if (line.repeat > count) {
      count = line.repeat;
      if (!closing) block_line = line.number;
    }
  }
  for (const SideLine& s : side) {
    if (s.kind == SideLine::kRepeat && s.repeat > block) {
      block = s.repeat;
      block_line = s.number;
    }
  }
  for (size_t k = 0; k < closes.size(); ++k) {
    system.bars[k].close_count = static_cast<int16_t>(capped_repeat(reader, closes[k], lines.front().number));
  }
  return capped_repeat(reader, block, block_line);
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

}  // namespace drumrender
