// The reader's first pass: reads the text line by line into systems (with the
// lines over and under them, and the tempo and time signature between them),
// then walks the play order once to measure the len.
#include "import/tab_layout.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "import/tab_text.h"

namespace drumrender {

// The message is formatted into a fixed buffer, so anything past 511 bytes is cut off. It is
// stored, not printed, until flush_messages runs. Only the pointer kind is kept, so it must
// outlive the reader's messages, as the string literals passed here do.
void tab_say(Reader& reader, int64_t line, int64_t column, const char* kind, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  reader.messages.push_back({line, column, kind, text});
}

// Sorts by line, then column; the stable sort keeps messages about the same place in the order
// they were said. The list is emptied afterwards so that a later call prints none of them twice.
void flush_messages(Reader& reader) {
  std::stable_sort(reader.messages.begin(), reader.messages.end(), [](const auto& a, const auto& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  // The text goes through "%s" because it may quote the tab, where a percent sign must not be read
  // as a format.
  for (const auto& m : reader.messages) report_at(*reader.source, m.line, m.column, m.kind, "%s", m.text.c_str());
  reader.messages.clear();
}

// Resumes from the state in walk: bars of a pass, then passes of an item, then items. An item with
// from 2, to 4 and times 2 gives bars 2, 3, 2, 3. On return walk->next is already one past the
// visited bar, which hits_after relies on.
bool next_bar(const Layout& layout, Walk* walk) {
  while (walk->item < layout.items.size()) {
    const PlayItem& item = layout.items[walk->item];
    if (!walk->started) {
      walk->started = true;
      walk->pass = 0;
      walk->next = item.from;
      walk->offset = 0;
    }
    if (walk->next < item.to) {
      const System& system = layout.systems[item.system];
      const SystemBar& bar = system.bars[walk->next];
      walk->system = item.system;
      walk->bar = walk->next;
      // Earlier passes are multiplied in, not summed bar by bar, so rounding does not pile up over
      // many repeats. With item_start 0, pass 2, duration 1000 and offset 250 the bar starts at
      // 2250.
      walk->start = walk->item_start + static_cast<long double>(walk->pass) * item.duration + walk->offset;
      walk->offset += step_of(system, bar) * bar.cells;
      ++walk->next;
      return true;
    }
    if (++walk->pass < item.times) {
      walk->next = item.from;
      walk->offset = 0;
      continue;
    }
    walk->item_start += static_cast<long double>(item.times) * item.duration;
    ++walk->item;
    walk->started = false;
  }
  return false;
}

// Adds the rest of the current pass, the item's full passes still to come, and all later items.
// With times 4 and pass 1, two full passes remain (4 - 1 - 1). Valid only after next_bar returned
// true, since walk.item must name an item.
int64_t hits_after(const Layout& layout, const Walk& walk) {
  const PlayItem& item = layout.items[walk.item];
  const System& system = layout.systems[item.system];
  int64_t hits = 0;
  for (uint32_t k = walk.next; k < item.to; ++k) hits = saturating_add(hits, system.bars[k].hits);
  hits = saturating_add(hits, saturating_mul(item.times - walk.pass - 1, item.hits));
  for (size_t i = walk.item + 1; i < layout.items.size(); ++i) {
    hits = saturating_add(hits, saturating_mul(layout.items[i].hits, layout.items[i].times));
  }
  return hits;
}

namespace {

// ---- The text's lines.

struct LineRef {
  uint32_t begin;
  uint32_t end;     // without its CR
  uint32_t next;    // the next line's begin
};

// For "ab\r\ncd" the line at 0 has end 2 and next 4. A last line without a newline gets next equal
// to the text's size, which ends the reading loop.
LineRef line_at(const Reader& reader, uint32_t at) {
  const char* begin = reader.text + at;
  const void* newline = std::memchr(begin, '\n', reader.size - at);
  uint32_t end = newline != nullptr ? static_cast<uint32_t>(static_cast<const char*>(newline) - reader.text)
                                    : static_cast<uint32_t>(reader.size);
  const uint32_t next = newline != nullptr ? end + 1 : end;
  if (end > at && reader.text[end - 1] == '\r') --end;
  return {at, end, next};
}

std::string_view view(const Reader& reader, const LineRef& line) {
  return {reader.text + line.begin, line.end - line.begin};
}

// How the line at text[at] (line `number`) reads as a tab line, into *tab; kNotTab past the text.
LineRead read_line_at(const Reader& reader, uint32_t at, int64_t number, TabLine* tab) {
  if (at >= reader.size) return LineRead::kNotTab;
  const LineRef line = line_at(reader, at);
  LineProblem problem;
  std::vector<BarSpan> pool;
  return read_tab_line(reader.text, line.begin, line.end, static_cast<uint32_t>(number), &pool, tab, &problem);
}

bool starts_tab_line(const Reader& reader, uint32_t at, int64_t number) {
  TabLine ignored;
  return read_line_at(reader, at, number, &ignored) != LineRead::kNotTab;
}

// The kinds are tried in a fixed order and the first that fits wins. On false, side is still
// partly filled and must not be used.
bool read_side_line(const Reader& reader, const LineRef& line, int64_t number, SideLine* side) {
  const std::string_view s = view(reader, line);
  side->number = number;
  side->begin = line.begin;
  if (read_count_line(s, &side->columns, &side->per_beat)) {
    side->kind = SideLine::kCount;
    return true;
  }
  if (read_accent_line(s, &side->columns, &side->letters_only)) {
    side->kind = SideLine::kAccents;
    return true;
  }
  side->repeat = read_repeat_line(s);
  side->kind = SideLine::kRepeat;
  return side->repeat > 0;
}

// Whether every one of `columns` stands over the bars of line, between the
// first column of its first bar and the last of its last.
bool over_bars(const Reader& reader, const TabLine& line, const std::vector<uint32_t>& columns) {
  const std::span<const BarSpan> bars = bars_of(reader, line);
  if (bars.empty()) return false;
  const uint32_t left = display_column(reader.text, line.begin, bars.front().begin);
  const uint32_t right = advance_column(reader.text, bars.front().begin, left, bars.back().end);
  for (const uint32_t column : columns) {
    if (column < left || column >= right) return false;
  }
  return true;
}

constexpr size_t kLabelsLookedBack = 64;   // lines of a system a label is looked for among

// Whether the line at text[at] is a tab line that goes on the system being
// read: one whose label none of its last kLabelsLookedBack lines has (the same
// label again starts the next system, drawn with no blank line between).
bool continues_system(const Reader& reader, uint32_t at, int64_t number) {
  TabLine tab;
  const LineRead read = read_line_at(reader, at, number, &tab);
  if (read != LineRead::kTab) return read == LineRead::kUnreadable;
  const std::string key = label_key(reader.text, tab);
  const std::vector<TabLine>& lines = reader.layout->lines;
  const size_t from = std::max(reader.pending, lines.size() - std::min(lines.size(), kLabelsLookedBack));
  for (size_t i = from; i < lines.size(); ++i) {
    if (label_key(reader.text, lines[i]) == key) return false;
  }
  return true;
}

// Whether the accent line `side`, right under a line of the system being read and
// before text[at], stands between two of its lines: a tab line of the system
// follows it, or one more accent line and then such a line. A line of `A`s does
// only when its marks stand over the bars of the line above (else it is a
// section's name).
bool accents_inside(const Reader& reader, const SideLine& side, uint32_t at, int64_t number) {
  if (side.letters_only && !over_bars(reader, reader.layout->lines.back(), side.columns)) return false;
  if (continues_system(reader, at, number + 1)) return true;
  if (at >= reader.size) return false;
  const LineRef next = line_at(reader, at);
  SideLine second;
  return read_side_line(reader, next, number + 1, &second) && second.kind == SideLine::kAccents &&
         continues_system(reader, next.next, number + 2);
}

void warn_no_sound(Reader& reader, const TabLine& line) {
  // The insert fails for a label already in the set, so each label is warned about once a tab.
  if (!reader.warned.insert(label_key(reader.text, line)).second) return;
  const int64_t column = tab_column(line, line.label_begin);
  const std::string label(label_of(reader.text, line));
  if (line.what != nullptr) {
    tab_say(reader, line.number, column, "warning", "the kit has no %s: line '%s' is left out", line.what,
            label.c_str());
  } else {
    tab_say(reader, line.number, column, "warning", "unknown instrument '%s': the line is left out", label.c_str());
  }
}

long double pass_start(const Layout& layout, const Walk& walk) {
  return walk.item_start + static_cast<long double>(walk.pass) * layout.items[walk.item].duration;
}

// The len: the end of the bar of the last hit (or 2 s after a ringing one), and
// the hits past the longest groove counted. Bars written shorter than the time
// signature's (a beat between bar lines) end on its whole bar counted from the
// start of their pass, when that comes sooner than a whole bar after their own.
void measure(Reader& reader) {
  Layout& layout = *reader.layout;
  Walk walk;
  bool found = false;
  int64_t last = 0;
  bool rings = false;
  long double last_bar = 0;
  long double last_pass = 0;
  double bar_samples = 0;
  while (next_bar(layout, &walk)) {
    const System& system = layout.systems[walk.system];
    const SystemBar& bar = system.bars[walk.bar];
    if (walk.start >= kMaxGrooveSamples) {
      layout.left_out = saturating_add(layout.left_out, saturating_add(bar.hits, hits_after(layout, walk)));
      break;
    }
    if (bar.last_cell < 0) continue;
    const long double step = step_of(system, bar);
    const int64_t at = cell_sample(walk.start, step, bar.last_cell);
    if (at < kMaxGrooveSamples) {
      found = true;
      last = at;
      rings = bar.rings;
      last_bar = walk.start;
      last_pass = pass_start(layout, walk);
      bar_samples = system.bar_samples;
      continue;
    }
    // The bar crosses the end: its hits one by one.
    for (uint32_t i = 0; i < system.line_count; ++i) {
      const TabLine& line = layout.lines[system.first_line + i];
      if (!line_plays(line)) continue;
      for_cells(reader.text, layout.bars, line, walk.bar, [&](const uint8_t* cells, size_t n, size_t first) {
        for (size_t c = 0; c < n; ++c) {
          if ((cells[c] & kCellHit) == 0) continue;
          const int64_t sample = cell_sample(walk.start, step, static_cast<int64_t>(first + c));
          if (sample >= kMaxGrooveSamples) {
            layout.left_out = saturating_add(layout.left_out, (cells[c] & kCellFlam) != 0 ? 2 : 1);
            continue;
          }
          const bool ringing = drum_rings((cells[c] & kCellOpen) != 0 ? Drum::kOpenHat : line.drum);
          if (!found || sample > last) rings = false;
          if (!found || sample >= last) {
            found = true;
            last = sample;
            rings = rings || ringing;
            last_bar = walk.start;
            last_pass = pass_start(layout, walk);
            bar_samples = system.bar_samples;
          }
        }
      });
    }
  }
  const auto play_end = static_cast<int64_t>(
      std::floor(std::min<long double>(layout.planned + layout.beyond, 1e15L) + kSampleTolerance));
  layout.length = found ? std::min(groove_length(last, rings, static_cast<double>(last_bar), bar_samples),
                                   groove_length(last, rings, static_cast<double>(last_pass), bar_samples))
                         : play_end;
  if (layout.left_out > 0) layout.length = std::max(layout.length, play_end);
}

}  // namespace

int read_layout(const char* text, size_t size, const TabOptions& options, const Source& source, Layout* layout) {
  Reader reader;
  reader.text = text;
  reader.size = size;
  reader.options = &options;
  reader.source = &source;
  reader.layout = layout;
  reader.bpm = options.bpm;
  uint32_t at = size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  if (size > UINT32_MAX) {
    report(source, 0, "error", "the tab is larger than 4 GiB");
    return kTabNoHits;
  }
  int64_t number = 0;
  while (at < size) {
    const LineRef line = line_at(reader, at);
    ++number;
    at = line.next;
    const std::string_view s = view(reader, line);
    const bool bar_line = s.find('|') != std::string_view::npos;
    double bpm = 0;
    double note = 0;
    int numerator = 0;
    int denominator = 0;
    bool tempo = !bar_line && read_tempo(s, &bpm, &note);
    bool meter = !bar_line && read_time_signature(s, &numerator, &denominator);
    if (!tempo && !meter) {
      TabLine tab;
      LineProblem problem;
      const LineRead read =
          read_tab_line(text, line.begin, line.end, static_cast<uint32_t>(number), &layout->bars, &tab, &problem);
      if (read != LineRead::kNotTab) {
        if (layout->lines.size() == reader.pending) {
          reader.above = std::move(reader.recent);
          if (reader.heading_repeat > 0) {
            SideLine heading{SideLine::kRepeat, reader.heading_line, line.begin, {}, 0, false, reader.heading_repeat};
            reader.above.push_back(std::move(heading));
          }
          reader.heading_repeat = 0;
        }
        reader.recent.clear();
        if (!problem.reason.empty()) {
          tab_say(reader, number, static_cast<int64_t>(problem.offset - line.begin) + 1, "warning", "%s",
                    problem.reason.c_str());
        }
        if (read == LineRead::kTab) {
          if (tab.kind == LineKind::kNoSound) warn_no_sound(reader, tab);
          layout->lines.push_back(tab);
        }
        continue;
      }
      if (bar_line) {
        tempo = read_tempo(s, &bpm, &note);
        meter = read_time_signature(s, &numerator, &denominator);
      }
    }
    // Any other line ends the system, but an accent line between two of its lines.
    // A count, accent or repeat line right under it (up to two) belongs to it,
    // unless it stands right over the next system.
    SideLine side;
    const bool is_side = !tempo && !meter && read_side_line(reader, line, number, &side);
    // A heading that ends with xN (`Chorus x2`), over the next system with at
    // most blank lines and count or accent lines between, repeats that system;
    // a line right under a system says something about it, not about the next.
    const bool under_system = layout->lines.size() > reader.pending;
    if (!is_side) {
      const bool blank = s.find_first_not_of(" \t") == std::string_view::npos;
      const int64_t heading = under_system || tempo || meter ? 0 : read_heading_repeat(s);
      if (heading > 0 || !blank) {
        reader.heading_repeat = heading;
        reader.heading_line = number;
      }
    }
    if (layout->lines.size() > reader.pending) {
      // An accent line between two lines of a system accents it and never ends it.
      if (is_side && side.kind == SideLine::kAccents && accents_inside(reader, side, at, number)) {
        reader.inside.push_back(std::move(side));
        continue;
      }
      if (is_side && (side.kind == SideLine::kRepeat || !starts_tab_line(reader, at, number + 1))) {
        std::vector<SideLine> below{side};
        SideLine second;
        if (at < size) {
          const LineRef next = line_at(reader, at);
          if (read_side_line(reader, next, number + 1, &second) &&
              (second.kind == SideLine::kRepeat || !starts_tab_line(reader, next.next, number + 2))) {
            below.push_back(std::move(second));
            at = next.next;
            ++number;
          }
        }
        finish_system(reader, std::move(below));
        continue;
      }
      finish_system(reader, {});
    }
    if (tempo && !options.bpm_given) {
      if (bpm >= kMinBpm && bpm <= kMaxBpm) {
        reader.bpm = bpm;
        reader.bpm_note = note;
      } else {
        tab_say(reader, number, 0, "warning", "tempo %g is outside %g to %g BPM; ignored", bpm, kMinBpm, kMaxBpm);
      }
    }
    if (meter) {
      reader.numerator = numerator;
      reader.denominator = denominator;
    }
    if (is_side && side.kind != SideLine::kRepeat) {
      reader.recent.push_back(std::move(side));
      if (reader.recent.size() > 2) reader.recent.erase(reader.recent.begin());
      continue;
    }
    if (is_side) {
      tab_say(reader, number, 0, "warning", "this repeat count is not right under a system: it is ignored");
    } else if (!tempo && !meter && reads_as_unlabeled_cells(s)) {
      tab_say(reader, number, 1, "warning", "these cells have no instrument label: the line is left out");
    }
    reader.recent.clear();
  }
  finish_system(reader, {});
  flush_messages(reader);
  measure(reader);
  if (layout->total_hits == 0) {
    report(source, 0, "error", "no drum hits found (a tab line looks like 'HH|x-x-x-x-|')");
    return kTabNoHits;
  }
  return 0;
}

}  // namespace drumrender
