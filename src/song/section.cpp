#include "song/section.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mix/mix.h"

namespace drumrender {

namespace {

constexpr int kMaxBeat = 1 << 16;
constexpr double kSlotSlack = 1e-7;

// Reads a whole decimal integer of at most 18 digits from [text, end); false for anything else.
bool read_count(const char* text, const char* end, int64_t* value) {
  if (text == end || end - text > 18) return false;
  int64_t v = 0;
  for (const char* c = text; c < end; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (*c - '0');
  }
  *value = v;
  return true;
}

std::string seconds_text(int64_t slot) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(slot) / kSampleRate);
  return text;
}

// The sample of beat `beat` (a quarter note, as the tab's tempo counts) of bar
// `bar` of a tab, bars counted in the order they play; the bar after the last
// one starts where the tab ends. 0, or -1 when the tab has no such beat.
int tab_bar_beat(const Layout& layout, int64_t bar, int beat, int64_t* slot) {
  Walk walk;
  int64_t number = 0;
  long double end = 0;
  while (next_bar(layout, &walk)) {
    ++number;
    const System& system = layout.systems[walk.system];
    const SystemBar& played = system.bars[walk.bar];
    const long double length = step_of(system, played) * played.cells;
    end = walk.start + length;
    if (number < bar) continue;
    if (system.quarters <= 0) return -1;
    const long double at = static_cast<long double>(beat - 1) * kSamplesPerMinute / system.quarters;
    if (at >= length) return -1;
    *slot = static_cast<int64_t>(std::floor(walk.start + at + kSampleTolerance));
    return 0;
  }
  if (beat != 1 || bar != number + 1) return -1;
  *slot = static_cast<int64_t>(std::floor(end + kSampleTolerance));
  return 0;
}

}  // namespace

int parse_song_time(const char* text, SongTime* time, std::string* reason) {
  *time = SongTime{};
  time->text = text;
  const char* colon = std::strchr(text, ':');
  if (colon != nullptr) {
    int64_t bar = 0;
    int64_t beat = 0;
    if (!read_count(text, colon, &bar) || !read_count(colon + 1, colon + std::strlen(colon), &beat) || bar < 1 ||
        beat < 1 || beat > kMaxBeat) {
      *reason = "a time is seconds (12.5) or BAR:BEAT counted from 1 (17:1), not " + time->text;
      return -1;
    }
    time->kind = SongTime::Kind::kBarBeat;
    time->bar = bar;
    time->beat = static_cast<int>(beat);
    return 0;
  }
  // Plain decimals only: no sign, exponent, hexadecimal, inf or nan.
  const bool plain = std::strspn(text, "0123456789.") == std::strlen(text) && std::strchr(text, '.') == std::strrchr(text, '.');
  char* end = nullptr;
  errno = 0;
  const double seconds = plain ? std::strtod(text, &end) : -1;
  if (!plain || end == text || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds > kMaxSectionSeconds) {
    *reason = "a time is seconds (12.5) or BAR:BEAT counted from 1 (17:1), not " + time->text;
    return -1;
  }
  time->kind = SongTime::Kind::kSeconds;
  time->seconds = seconds;
  return 0;
}

int place_song_time(const SongTime& time, const SongScore& score, int64_t* slot, std::string* reason) {
  switch (time.kind) {
    case SongTime::Kind::kNone:
      *slot = 0;
      return 0;
    case SongTime::Kind::kSeconds:
      // A decimal such as 2.3 is a double a little below it, whose product with
      // 44,100 may fall just short of the whole slot it means: a tenth of a
      // millionth of a slot of slack gives every decimal of a few places its slot.
      *slot = static_cast<int64_t>(std::floor(time.seconds * kSampleRate + kSlotSlack));
      return 0;
    case SongTime::Kind::kBarBeat:
      break;
  }
  const std::string missing = "the song has no beat " + std::to_string(time.beat) + " in bar " + std::to_string(time.bar);
  if (score.has_layout) {
    if (tab_bar_beat(score.layout, time.bar, time.beat, slot) == 0) return 0;
    *reason = missing;
    return -1;
  }
  if (!score.has_clock) {
    *reason = std::string("BAR:BEAT needs the bars of a tab or a MIDI file; this input is ") +
              input_kind_phrase(score.kind) + ": give " + time.text + " in seconds";
    return -1;
  }
  if (bar_beat_to_sample(score.clock, time.bar, time.beat, slot) != 0) {
    *reason = missing;
    return -1;
  }
  return 0;
}

int select_section(const SongTime& from, const SongTime& to, const SongScore& score, int64_t output_length,
                   int64_t* first, int64_t* count, std::string* reason) {
  int64_t begin = 0;
  int64_t end = output_length;
  if (from.kind == SongTime::Kind::kNone && to.kind == SongTime::Kind::kNone) {
    *first = 0;
    *count = output_length;
    return 0;
  }
  if (from.kind != SongTime::Kind::kNone && place_song_time(from, score, &begin, reason) != 0) return -1;
  if (to.kind != SongTime::Kind::kNone && place_song_time(to, score, &end, reason) != 0) return -1;
  if (to.kind != SongTime::Kind::kNone && end <= begin) {
    *reason = "--to " + to.text + " is not after " +
              (from.kind == SongTime::Kind::kNone ? std::string("the song's start") : "--from " + from.text);
    return -1;
  }
  end = std::min(end, output_length);
  if (begin >= end) {
    *reason = "--from " + from.text + " lies at or past the end of the song (" + seconds_text(output_length) + ")";
    return -1;
  }
  *first = begin;
  *count = end - begin;
  return 0;
}

}  // namespace drumrender
