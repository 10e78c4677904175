#include "import/groove.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/escape.h"
#include "driver/dispatch.h"
#include "mix/mix.h"

namespace drumrender {

namespace {

constexpr int kMaxTimeDecimals = 9;

// The volume as the shortest %g text that reads back as the same single-precision
// value (the renderer narrows it to a float).
void format_volume(double volume, char* text, size_t size) {
  const auto wanted = static_cast<float>(volume);
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, size, "%.*g", digits, static_cast<double>(wanted));
    if (std::strtof(text, nullptr) == wanted) return;
  }
}

}  // namespace

namespace {

// `NAME:LINE:COLUMN: KIND: message` (LINE and COLUMN where they apply). The name is a
// file name, any bytes, and the message may quote the input: both are shown escaped
// (common/escape.h).
void report_args(const Source& source, int64_t line, int64_t column, const char* kind, const char* format,
                 va_list args) {
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  if (source.counts != nullptr) {
    const std::string_view k(kind);
    ++(k == "error" ? source.counts->errors : k == "warning" ? source.counts->warnings : source.counts->notes);
  }
  const std::string name = escaped(source.name);
  const std::string text = escaped(message);
  if (line > 0 && column > 0) {
    std::fprintf(source.err, "%s:%" PRId64 ":%" PRId64 ": %s: %s\n", name.c_str(), line, column, kind, text.c_str());
  } else if (line > 0) {
    std::fprintf(source.err, "%s:%" PRId64 ": %s: %s\n", name.c_str(), line, kind, text.c_str());
  } else {
    std::fprintf(source.err, "%s: %s: %s\n", name.c_str(), kind, text.c_str());
  }
}

}  // namespace

void report(const Source& source, int64_t line, const char* kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_args(source, line, 0, kind, format, args);
  va_end(args);
}

// A synthesized voice plays at the volume that makes it peak like drumkit's sample
// it replaces, so the drums keep the kit's balance whichever way they are played.
// A sample's volume is 1, and level x 1 is level exactly.
double score_volume(Drum drum, double level, bool synth) { return level * drum_command(drum, synth).volume; }

const char* score_command(Drum drum, bool synth) { return drum_command(drum, synth).command; }

int score_hit_ms(Drum drum, bool synth) { return drum_command(drum, synth).hit_ms; }

namespace {

// The smallest float from 0 up that ms_to_samples turns into `index` or more; the
// float nearest index / 44.1 is at most a few steps from it.
float first_float_reaching(int64_t index) {
  float f = static_cast<float>(static_cast<double>(index) / 44.1);
  int32_t got = 0;
  while (f > 0 && ms_to_samples(f, &got) == 0 && got >= index) f = std::nextafterf(f, 0.0F);
  while (ms_to_samples(f, &got) == 0 && got < index) f = std::nextafterf(f, HUGE_VALF);
  return f;
}

bool lands_on(const char* text, int64_t index) {
  int32_t got = 0;
  return ms_to_samples(std::strtof(text, nullptr), &got) == 0 && got == index;
}

}  // namespace

// The floats that land on index are lo .. hi; strtof turns a decimal into one of
// them when it lies between the midpoints that part them from their neighbours. For
// d decimals the first candidate is the multiple of 10^-d just above the lower
// midpoint; the neighbours either side are tried too, each through strtof and the
// renderer's own conversion, so the text is right whatever the rounding at a tie.
int format_time(int64_t index, char* text) {
  if (index < 0 || index > kMaxGrooveSamples) return -1;
  if (index == 0) {
    std::snprintf(text, kTimeTextSize, "0");
    return 0;
  }
  const float lo = first_float_reaching(index);
  int32_t got = 0;
  if (ms_to_samples(lo, &got) != 0) return -1;
  if (got != index) {
    // No time lands on index (past kExactGrooveSamples the floats skip indices): the
    // nearest index one does land on, the earlier of two as near.
    int32_t below = 0;
    if (ms_to_samples(std::nextafterf(lo, 0.0F), &below) != 0) return -1;
    return format_time(index - below <= got - index ? below : got, text);
  }
  const float hi = std::nextafterf(first_float_reaching(index + 1), 0.0F);
  if (hi < lo) return -1;
  const long double low = (static_cast<long double>(lo) + std::nextafterf(lo, 0.0F)) / 2;
  const long double high = (static_cast<long double>(hi) + std::nextafterf(hi, HUGE_VALF)) / 2;
  int64_t scale = 1;
  for (int decimals = 0; decimals <= kMaxTimeDecimals; ++decimals, scale *= 10) {
    const auto first = static_cast<int64_t>(std::ceil(low * static_cast<long double>(scale)));
    for (int64_t k = std::max<int64_t>(first - 1, 0); k <= first + 1; ++k) {
      if (static_cast<long double>(k) > high * static_cast<long double>(scale)) break;
      if (decimals == 0) {
        std::snprintf(text, kTimeTextSize, "%" PRId64, k);
      } else {
        std::snprintf(text, kTimeTextSize, "%" PRId64 ".%0*" PRId64, k / scale, decimals, k % scale);
      }
      if (lands_on(text, index)) return 0;
    }
  }
  return -1;
}

void report_at(const Source& source, int64_t line, int64_t column, const char* kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_args(source, line, column, kind, format, args);
  va_end(args);
}

bool drum_rings(Drum drum) { return drum == Drum::kCrash || drum == Drum::kOpenHat; }

// Bar lines are reals (a bar of 97 BPM is 109,113.4 samples); a line this close
// above a hit is the hit's own bar line.
int64_t groove_length(int64_t last_hit, bool rings, double bar_start, double bar_samples) {
  constexpr long double kTolerance = 1e-6L;
  const long double bar = bar_samples;
  const long double offset = static_cast<long double>(last_hit) - bar_start;
  const long double bars = std::floor(offset / bar + kTolerance) + 1;
  auto end = static_cast<int64_t>(std::floor(static_cast<long double>(bar_start) + bars * bar + kTolerance));
  if (end <= last_hit) end = last_hit + 1;
  if (rings) end = std::max(end, last_hit + kRingSamples);
  return end;
}

namespace {

// A ScoreStream's " MS VOLUME\n" for drum at level: the cached text, or a new one.
const ScoreStream::Tail& tail_of(ScoreStream* stream, Drum drum, double level) {
  uint64_t bits = 0;
  std::memcpy(&bits, &level, sizeof bits);
  const uint64_t mixed = bits ^ (bits >> 29) ^ (static_cast<uint64_t>(drum) * 0x9E3779B97F4A7C15ULL);
  const uint64_t hash = mixed * 0xBF58476D1CE4E5B9ULL;
  ScoreStream::Tail& tail = stream->tails[(hash >> 56) % ScoreStream::kTails];
  if (tail.used && tail.drum == drum && tail.level == level) return tail;
  char volume[32];
  format_volume(score_volume(drum, level, stream->synth), volume, sizeof volume);
  const int size = std::snprintf(tail.text, sizeof tail.text, " %d %s\n", score_hit_ms(drum, stream->synth), volume);
  tail.size = size > 0 ? std::min(static_cast<size_t>(size), sizeof tail.text - 1) : 0;
  tail.used = true;
  tail.drum = drum;
  tail.level = level;
  return tail;
}

}  // namespace

void report_cut(const Source& source, int64_t length, int64_t left_out) {
  report(source, 0, "warning",
         "the groove lasts %.3f s; a score holds at most %.3f s, so it stops there and leaves out %" PRId64 " hit%s",
         static_cast<double>(length) / kSampleRate, static_cast<double>(kMaxGrooveSamples) / kSampleRate, left_out,
         left_out == 1 ? "" : "s");
}

int begin_score(ScoreStream* stream, std::FILE* out, bool synth, const Source& source, int64_t length,
                int64_t left_out) {
  stream->out = out;
  stream->synth = synth;
  stream->time_index = -1;
  for (ScoreStream::Tail& tail : stream->tails) tail.used = false;
  if (length > kMaxGrooveSamples) {
    report_cut(source, length, left_out);
    length = kMaxGrooveSamples;
  }
  if (length > kMixSlots && !source.whole) {
    report(source, 0, "note", "the groove lasts %.3f s: drumrender plays its first 10 s, drumscore render all of it",
           static_cast<double>(length) / kSampleRate);
  }
  if (length > kExactGrooveSamples) {
    // A score's times are single-precision milliseconds: past 2^18 ms they are more
    // than a sample apart, so a hit there lands on the nearest time, half a step off at most.
    const double ms = static_cast<double>(length) / 44.1;
    const double step = std::ldexp(1.0, std::ilogb(ms) - 23);
    report(source, 0, "note",
           "past %.3f s a score's times are %g ms apart: hits there land on the nearest, at most %g ms from their "
           "place",
           static_cast<double>(kExactGrooveSamples) / kSampleRate, step, step / 2);
  }
  stream->length = std::max<int64_t>(length, 0);
  char time[kTimeTextSize];
  if (format_time(stream->length, time) != 0) return -1;
  return std::fprintf(out, "len %s 0 0\n", time) < 0 ? -1 : 0;
}

int write_hit(ScoreStream* stream, const Hit& hit) {
  if (hit.sample < 0 || hit.sample >= kMaxGrooveSamples) return 0;
  if (hit.sample != stream->time_index) {
    if (format_time(hit.sample, stream->time) != 0) return -1;
    stream->time_size = std::strlen(stream->time);
    stream->time_index = hit.sample;
  }
  const char* command = score_command(hit.drum, stream->synth);
  const ScoreStream::Tail& tail = tail_of(stream, hit.drum, hit.level);
  char line[kTimeTextSize + 96];
  const size_t command_size = std::strlen(command);
  size_t at = 0;
  std::memcpy(line, command, command_size);
  at += command_size;
  line[at++] = ' ';
  std::memcpy(line + at, stream->time, stream->time_size);
  at += stream->time_size;
  std::memcpy(line + at, tail.text, tail.size);
  at += tail.size;
  return fwrite_unlocked(line, 1, at, stream->out) == at ? 0 : -1;
}

int end_score(ScoreStream* stream) {
  if (std::fflush(stream->out) != 0 || std::ferror(stream->out)) return -1;
  return 0;
}

int write_score(const Groove& groove, bool synth, const Source& source, std::FILE* out) {
  std::vector<const Hit*> order;
  order.reserve(groove.hits.size());
  int64_t left_out = 0;
  for (const Hit& hit : groove.hits) {
    if (hit.sample >= kMaxGrooveSamples) {
      ++left_out;
    } else if (hit.sample >= 0) {
      order.push_back(&hit);
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const Hit* a, const Hit* b) { return a->sample < b->sample; });
  ScoreStream stream;
  if (begin_score(&stream, out, synth, source, groove.length, left_out) != 0) return -1;
  for (const Hit* hit : order) {
    if (write_hit(&stream, *hit) != 0) return -1;
  }
  return end_score(&stream);
}

}  // namespace drumrender
