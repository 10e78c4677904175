// What a line's command does (see check_internal.h): len and the hits, the sample
// files, the hits that are lost and why, times that look like seconds, and the
// lanes of the picture. A line is examined right after the dispatcher carried it
// out, so the sample it plays is loaded and the output length is the one it set.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "check/check_internal.h"
#include "check/wav_info.h"
#include "driver/dispatch.h"
#include "mix/mix.h"
#include "synth/voice_levels.h"

namespace drumrender::check_detail {

namespace {

constexpr int32_t kInt16High = 32767;
constexpr int32_t kInt16Low = -32768;
// A hi-hat's scaled noise (v x 32000) x n leaves 16 bits before its division by
// three once |v| passes this.
constexpr double kHatVolumeLimit = 32767.0 / 32000.0;
constexpr const char* kSoxConvert = "-b 16 -c 1 -r 44100 -e signed-integer";
// Times below this many milliseconds look like seconds.
constexpr float kSecondsLimitMs = 60.0F;
constexpr int64_t kSecondsMinHits = 3;

// The largest magnitude a kick or snare reaches at volume 1 (A x the bound of y).
double tone_peak_at_unity(bool snare) {
  static const double kKick = tone_amplitude(1.0) * std::atan(0.6366197723675814 * std::atan(0.2));
  static const double kSnare = tone_amplitude(1.0) * std::atan(((6.366197723675814 * std::atan(0.07)) * 0.2));
  return snare ? kSnare : kKick;
}

std::string kit_place(const char* kit_dir) {
  return kit_dir == nullptr ? std::string("the current folder") : "folder " + quoted(kit_dir);
}

std::string sox_command(const std::string& file) {
  const std::string stem = file.substr(0, file.rfind('.'));
  return "convert it: sox " + file + " " + kSoxConvert + " " + stem + "-fixed.wav (then use that as " + file + ")";
}

// The first use of each sample file: what will be heard of it.
void explain_sample_file(Checker& c, const PendingCommand& p, const DrumCommand& drum) {
  const std::string file = drum.sample_file;
  const char* kit_dir = c.options.kit_dir;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const std::string what = errno == ENOENT ? " is missing in " : " cannot be reached in ";
    c.f.add(p.line, p.column, Severity::kWarning,
            "sample file " + file + what + kit_place(kit_dir) + " (" + std::strerror(errno) + "): every `" +
                drum.command + "` hit is silent");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    c.f.add(p.line, p.column, Severity::kWarning,
            "sample " + file + " in " + kit_place(kit_dir) + " is not a regular file: every `" + drum.command +
                "` hit is silent");
    return;
  }
  const SampleRecord* record = find_sample(file.c_str());
  WavInfo info{};
  const bool have_info = read_wav_info(file.c_str(), &info) == 0;
  if (record == nullptr) {
    c.f.add(p.line, p.column, Severity::kWarning,
            "sample " + file + " cannot be loaded (" +
                (have_info ? std::string("its header ends early or a chunk is missing") : info.problem) +
                "): every `" + drum.command + "` hit is silent");
    return;
  }
  std::vector<std::string> problems;
  if (have_info && !info.is_16bit_pcm) {
    problems.push_back("it is " + describe_format(info) +
                       ", not 16-bit PCM: drumrender reads it as 16-bit values and it will sound as noise");
  }
  // The loader keeps what the header says and how much of the data arrived.
  if (record->channels != 1) {
    problems.push_back("it has " + std::to_string(record->channels) +
                       " channels: drumrender plays the frames' values one after another (longer and lower)");
  }
  if (record->samplerate != kSampleRate) {
    problems.push_back("its rate is " + std::to_string(record->samplerate) +
                       " Hz: drumrender plays it at 44100 Hz without conversion");
  }
  if (record->stored < record->length) {
    problems.push_back("its data is shorter than its header says: the missing values play as silence");
  }
  for (const std::string& problem : problems) {
    c.f.add(p.line, p.column, Severity::kWarning, "sample " + file + ": " + problem + "; " + sox_command(file));
  }
}

// Whether the sample's values scaled as playback scales them leave 16 bits
// somewhere: the truncated product is monotonic in the value, so its smallest and
// largest values decide (a volume that is not a number wraps any nonzero value).
bool sample_wraps_alone(const SampleFacts& s, double volume) {
  for (const int32_t value : {s.low, s.high}) {
    if (value == 0) continue;
    const double t = std::trunc(static_cast<double>(value) * volume);  // nan compares false below
    if (!(t >= kInt16Low && t <= kInt16High)) return true;
  }
  return false;
}

void note_len(Checker& c, const PendingCommand& p) {
  CheckResult* result = c.result;
  result->last_len_line = p.line;
  ++c.lens;
  // Everything since the previous len is erased by this one.
  c.erased.append(c.since_len);
  c.since_len.clear();
  c.past_output.clear();
  c.past_buffer.clear();
  c.before_zero.clear();
  c.recent.clear();
  c.recent_overflow = false;
  c.last_len_ms = p.numbers[0];
  int32_t length = 0;
  if (ms_to_samples(p.numbers[0], &length) != 0) {
    c.f.add(p.line, p.number_column, Severity::kWarning,
            "len " + format_number(p.numbers[0]) +
                " ms is out of range (its sample position does not fit 32 bits): drumrender skips the line");
  } else if (length < 0 || length > result->capacity) {
    c.f.add(p.line, p.number_column, Severity::kWarning,
            "len " + format_number(p.numbers[0]) + " ms lies outside the " + format_seconds(result->capacity) +
                " buffer: drumrender cuts it to " +
                (length < 0 ? std::string("0 ms (an empty output)") : format_seconds(result->capacity)));
  }
}

// A hit's volume that makes it wrap on its own.
void explain_loud_hit(Checker& c, const PendingCommand& p, const DrumCommand& drum, double volume) {
  if (is_synthesized(drum)) {
    const bool hat = drum.voice == VoiceKind::kClosedHat || drum.voice == VoiceKind::kOpenHat;
    const bool snare = drum.voice == VoiceKind::kSnare;
    if (hat) {
      if (std::fabs(volume) > kHatVolumeLimit) {
        c.f.add(p.line, p.column, Severity::kWarning,
                "volume " + format_number(volume) +
                    " can wrap on its own: a synthesized hi-hat's noise leaves 16 bits above 1.02 (32767 / 32000)");
      }
      return;
    }
    const double peak = tone_peak_at_unity(snare);
    if (std::fabs(volume) * peak >= 32768.0) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%.2f", 32767.0 / peak);
      c.f.add(p.line, p.column, Severity::kWarning,
              "volume " + format_number(volume) + " can wrap on its own: the synthesized " +
                  (snare ? "snare" : "kick") + " can leave 16 bits above about " + limit);
    }
    return;
  }
  SampleFacts& s = c.samples[drum.lane];
  if (s.quiet_known && volume == s.quiet_volume) return;
  if (!sample_wraps_alone(s, volume)) {
    s.quiet_known = true;
    s.quiet_volume = volume;
    return;
  }
  const int32_t peak = std::max(std::abs(s.low), std::abs(s.high));
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.2f", peak > 0 ? 32767.0 / peak : 0.0);
  c.f.add(p.line, p.column, Severity::kWarning,
          "volume " + format_number(volume) + " wraps on its own: " + drum.sample_file + " peaks at " +
              std::to_string(peak) + ", times the volume that leaves 16 bits (keep it at or below " + limit + ")");
}

// Where a hit of the stretch since the last len goes that the output never reaches.
void sort_lost(Checker& c, int64_t line, int32_t start, int32_t length) {
  if (c.lens == 0) return;  // no len: the whole output is empty, said once
  const int64_t end = int64_t{start} + length;
  if (start >= c.result->capacity) {
    c.past_buffer.add(line);
  } else if (start >= output_length) {
    c.past_output.add(line);
  } else if (end <= 0) {
    c.before_zero.add(line);
  }
}

void note_hit(Checker& c, const PendingCommand& p, const DrumCommand& drum) {
  CheckResult* result = c.result;
  ++result->hit_count;
  if (c.first_hit_line == 0) c.first_hit_line = p.line;
  CheckHit hit{p.line, 0, 0, p.numbers[2], HitState::kHeard, {}};
  int32_t count = 0;
  if (ms_to_samples(p.numbers[1], &count) != 0 || ms_to_samples(p.numbers[0], &hit.start) != 0) {
    c.f.add(p.line, p.number_column, Severity::kWarning,
            "time out of range (beyond about +-48,695,772 ms, its sample position does not fit 32 bits): "
            "drumrender skips the line");
    hit.start = c.last_start;
    hit.state = HitState::kSilent;
    add_to_lane(c, drum.lane, std::move(hit));
    return;
  }
  // Times written as seconds: the spread of the starts.
  const float start_ms = p.numbers[0];
  c.min_start_ms = c.timed_hits == 0 ? start_ms : std::min(c.min_start_ms, start_ms);
  c.max_start_ms = c.timed_hits == 0 ? start_ms : std::max(c.max_start_ms, start_ms);
  ++c.timed_hits;
  c.last_start = hit.start;
  const float volume = p.numbers[2];
  // Volume 0 is a common way to mute a line; it is drawn hollow and named nowhere.
  bool silent = volume == 0.0F;
  if (is_synthesized(drum)) {
    hit.length = count;
    if (count <= 0) {
      silent = true;
      c.f.add(p.line, p.number_column, Severity::kWarning,
              "length " + format_number(p.numbers[1]) + " ms: a synthesized hit of length 0 or less is silent");
    }
  } else {
    SampleFacts& s = c.samples[drum.lane];
    if (!s.seen) {
      s.seen = true;
      explain_sample_file(c, p, drum);
    }
    if (s.record == nullptr) {
      s.record = find_sample(drum.sample_file);
      if (s.record != nullptr) {
        for (int32_t i = 0; i < s.record->stored; ++i) {
          s.low = std::min<int32_t>(s.low, s.record->data[i]);
          s.high = std::max<int32_t>(s.high, s.record->data[i]);
        }
      }
    }
    if (s.record == nullptr) {
      silent = true;
    } else {
      hit.length = s.record->stored;
    }
  }
  // add() counts what it cannot keep; a full list skips the messages' making, not their count.
  if (!silent) explain_loud_hit(c, p, drum, volume);
  // The picture shows a hit whole, but no length past the end of the buffer, where
  // nothing sounds (`s_bd0 0 25000 1` must not stretch it to 25 s).
  const int64_t reach = std::min<int64_t>(int64_t{hit.start} + std::max(hit.length, 0), result->capacity);
  result->view_end = std::max({result->view_end, reach, int64_t{hit.start} + 1});
  if (silent) {
    hit.state = HitState::kSilent;
  } else {
    c.since_len.add(p.line);
    sort_lost(c, p.line, hit.start, hit.length);
    // Only a hit that reaches the buffer can sound where the mix wraps.
    if (!c.recent_overflow && hit.length > 0 && hit.start < result->capacity && reach > 0) {
      if (c.recent.size() < c.options.recent_hits) {
        c.recent.push_back({p.line, hit.start, hit.length});
      } else {
        c.recent_overflow = true;
        std::vector<RecentHit>().swap(c.recent);
      }
    }
  }
  add_to_lane(c, drum.lane, std::move(hit));
}

// Merges a lane's kept hits into columns of `slots` slots.
void merge_lane(Checker& c, CheckLane& lane, int64_t slots) {
  lane.column_slots = slots;
  lane.last_column_start = -1;
  lane.columns.assign(kLaneColumns, HitColumn{});
  std::vector<CheckHit> kept;
  kept.swap(lane.hits);
  const int64_t count = lane.count;
  for (CheckHit& h : kept) add_to_lane(c, static_cast<int>(&lane - c.result->lanes), std::move(h));
  lane.count = count;
}

// Widens a merged lane's columns (twice as many slots each) until `start` fits.
void widen_columns(CheckLane& lane, int64_t start) {
  while (start >= static_cast<int64_t>(kLaneColumns) * lane.column_slots) {
    for (size_t i = 0; i < kLaneColumns / 2; ++i) {
      HitColumn& a = lane.columns[2 * i];
      const HitColumn& b = lane.columns[2 * i + 1];
      HitColumn merged = a;
      if (merged.count == 0) {
        merged = b;
      } else if (b.count > 0) {
        merged.count += b.count;
        // The later column's heard hits count only when it is of the same stretch.
        merged.heard = a.epoch == b.epoch ? a.heard + b.heard : (a.epoch > b.epoch ? a.heard : b.heard);
        merged.loudest = a.epoch == b.epoch ? std::max(a.loudest, b.loudest) : (a.epoch > b.epoch ? a.loudest : b.loudest);
        merged.epoch = std::max(a.epoch, b.epoch);
        merged.last_line = b.last_line;
      }
      lane.columns[i] = merged;
    }
    std::fill(lane.columns.begin() + kLaneColumns / 2, lane.columns.end(), HitColumn{});
    lane.column_slots *= 2;
    lane.last_column_start = -1;
  }
}

}  // namespace

void LineRanges::add_range(int64_t line) {
  if (ranges.size() < kMaxLineRanges) {
    ranges.emplace_back(line, line);
  } else {
    ++unlisted;
  }
}

void LineRanges::append(const LineRanges& other) {
  for (const auto& [first, last] : other.ranges) {
    if (!ranges.empty() && ranges.back().second + 1 >= first) {
      ranges.back().second = std::max(ranges.back().second, last);
    } else if (ranges.size() < kMaxLineRanges) {
      ranges.emplace_back(first, last);
    } else {
      unlisted += last - first + 1;
    }
  }
  count += other.count;
  unlisted += other.unlisted;
}

void LineRanges::clear() {
  count = 0;
  unlisted = 0;
  ranges.clear();
}

std::string LineRanges::text(size_t shown_ranges) const {
  std::string out;
  int64_t listed = 0;
  const size_t n = std::min(ranges.size(), shown_ranges);
  for (size_t i = 0; i < n; ++i) {
    const auto [first, last] = ranges[i];
    if (i > 0) out += ", ";
    out += first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
    listed += last - first + 1;
  }
  const bool one = count == 1;
  out = (one ? "line " : "lines ") + out;
  if (count > listed) out += " and " + std::to_string(count - listed) + " more";
  return out;
}

void carry_out_pending(Checker& c) {
  c.has_pending = false;
  const PendingCommand& p = c.pending;
  if (p.drum == nullptr) {
    note_len(c, p);
  } else {
    note_hit(c, p, *p.drum);
  }
}

void add_to_lane(Checker& c, int lane_index, CheckHit&& hit) {
  CheckLane& lane = c.result->lanes[lane_index];
  ++lane.count;
  if (lane.column_slots == 0) {
    if (lane.hits.size() < kLaneHitCap) {
      lane.hits.push_back(std::move(hit));
      return;
    }
    // Past the cap: one mark per column, a column wide enough for the buffer and every hit so far.
    int64_t reach = c.result->capacity;
    for (const CheckHit& h : lane.hits) reach = std::max<int64_t>(reach, int64_t{h.start} + 1);
    reach = std::max<int64_t>(reach, int64_t{hit.start} + 1);
    merge_lane(c, lane, (reach + static_cast<int64_t>(kLaneColumns) - 1) / static_cast<int64_t>(kLaneColumns));
  }
  const int64_t start = std::max<int64_t>(hit.start, 0);
  if (lane.last_column_start < 0 || start < lane.last_column_start ||
      start - lane.last_column_start >= lane.column_slots) {
    widen_columns(lane, start);
    lane.last_column = static_cast<size_t>(start / lane.column_slots);
    lane.last_column_start = static_cast<int64_t>(lane.last_column) * lane.column_slots;
  }
  HitColumn& col = lane.columns[lane.last_column];
  // The hits of an earlier stretch (before the last len) are erased: only this stretch's count as heard.
  const bool live = hit.state == HitState::kHeard && hit.line > c.result->last_len_line;
  if (col.epoch != c.lens) {
    col.heard = 0;
    col.loudest = 0;
    col.epoch = c.lens;
  }
  if (col.count == 0) col.first_line = hit.line;
  ++col.count;
  col.last_line = std::max(col.last_line, hit.line);
  if (live) {
    ++col.heard;
    col.loudest = std::max(col.loudest, std::fabs(hit.volume));
  }
}

void finish_hits(Checker& c) {
  CheckResult* result = c.result;
  Findings& f = c.f;
  result->view_end = std::max<int64_t>(result->view_end, result->output_length);
  // The hits' states, now that the last len and the output length are known.
  for (int lane = 0; lane < kCheckLanes; ++lane) {
    CheckLane& l = result->lanes[lane];
    for (CheckHit& h : l.hits) {
      if (h.state != HitState::kHeard) continue;
      const int64_t end = int64_t{h.start} + h.length;
      if (result->last_len_line != 0 && h.line < result->last_len_line) {
        h.state = HitState::kErased;
      } else if (result->last_len_line == 0 || h.start >= result->output_length || end <= 0) {
        h.state = HitState::kUnheard;
      }
    }
    for (size_t i = 0; i < l.columns.size(); ++i) {
      HitColumn& col = l.columns[i];
      if (col.epoch != c.lens || result->last_len_line == 0 ||
          static_cast<int64_t>(i) * l.column_slots >= result->output_length) {
        col.heard = 0;
        col.loudest = 0;
      }
    }
  }
  if (result->stopped) return;
  if (result->last_len_line == 0) {
    const bool any_hit = c.first_hit_line != 0;
    f.add_always(any_hit ? c.first_hit_line : 1, 1, Severity::kWarning,
                 "the score has no `len` line, so the output file is empty (44 bytes)" +
                     std::string(any_hit ? ": no hit is heard; put `len MS 0 0` before the hits" : ""));
  }
  // Lost hits: one warning a cause, with the count and the lines (each line with verbose).
  // "24 hits at or after 10 s are never heard: lines 12-35 (the end of the buffer)":
  // the count, the lines, then what the time is.
  struct Group {
    const LineRanges* lines;
    std::string many;  // "N hits ... are never heard"
    std::string why;   // after the lines: "" or " (...)"
    std::string one;   // for one line, in verbose
  };
  const std::string len_at = std::to_string(result->last_len_line);
  const std::string out_end = format_seconds(result->output_length);
  const std::string buffer_end = format_seconds(result->capacity);
  auto hits = [](int64_t n) { return std::to_string(n) + (n == 1 ? " hit" : " hits"); };
  auto verb = [](int64_t n, const char* one, const char* many) { return std::string(n == 1 ? one : many); };
  const Group groups[] = {
      {&c.erased,
       hits(c.erased.count) + verb(c.erased.count, " is", " are") + " erased by the `len` at line " + len_at +
           ": only what follows the last `len` is heard",
       "", "this hit is erased by the `len` at line " + len_at + ": only what follows the last `len` is heard"},
      {&c.past_buffer,
       hits(c.past_buffer.count) + " at or after " + buffer_end + " " + verb(c.past_buffer.count, "is", "are") +
           " never heard",
       " (the end of the buffer)",
       "this hit starts at or after " + buffer_end + ", the end of the buffer: it is never heard"},
      {&c.past_output,
       hits(c.past_output.count) + " at or after " + out_end + " " + verb(c.past_output.count, "is", "are") +
           " never heard",
       " (the output length, set at line " + len_at + ")",
       "this hit starts at or after the output length (" + out_end + ", set at line " + len_at +
           "): it is never heard"},
      {&c.before_zero,
       hits(c.before_zero.count) + " ending before 0 ms " + verb(c.before_zero.count, "is", "are") + " never heard",
       "", "this hit ends before 0 ms: it is never heard"},
  };
  size_t listed = 0;
  for (const Group& g : groups) {
    const LineRanges& r = *g.lines;
    if (r.count == 0) continue;
    if (!c.options.verbose) {
      f.add_always(r.ranges.front().first, 1, Severity::kWarning, g.many + ": " + r.text() + g.why);
      continue;
    }
    for (const auto& [first, last] : r.ranges) {
      for (int64_t line = first; line <= last; ++line) {
        if (listed < kMaxKeptDiagnostics) {
          f.add_always(line, 1, Severity::kWarning, g.one);
          ++listed;
        } else {
          ++result->dropped[static_cast<int>(Severity::kWarning)];
        }
      }
    }
    if (r.unlisted > 0) {
      f.add_always(r.ranges.back().second, 1, Severity::kNote,
                   std::to_string(r.unlisted) + " more lines like this after line " +
                       std::to_string(r.ranges.back().second) + " are not listed");
    }
  }
  // Times that look like seconds: every hit starts in the first 60 ms, and the
  // output is as short, or there are several hits at different times.
  const bool short_output = result->last_len_line != 0 && c.last_len_ms > 0 && c.last_len_ms < kSecondsLimitMs;
  const bool starts_early = c.timed_hits > 0 && c.min_start_ms >= 0 && c.max_start_ms < kSecondsLimitMs;
  const bool spread = c.timed_hits >= kSecondsMinHits && c.max_start_ms > c.min_start_ms;
  if (starts_early && (short_output || (result->last_len_line != 0 && spread))) {
    const float example = short_output ? c.last_len_ms : 4.0F;
    f.add_always(result->last_len_line != 0 && short_output ? result->last_len_line : c.first_hit_line, 1,
                 Severity::kWarning,
                 "the times look like seconds; drumrender reads milliseconds (write " + format_number(example * 1000.0) +
                     " for " + format_number(example) + " s)");
  }
}

}  // namespace drumrender::check_detail
