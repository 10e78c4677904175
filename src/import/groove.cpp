#include "import/groove.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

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

void report(const Source& source, int64_t line, const char* kind, const char* format, ...) {
  // The name is a file name, any bytes, and the message may quote the input: both
  // are shown escaped (common/escape.h).
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  const std::string name = escaped(source.name);
  if (line > 0) {
    std::fprintf(source.err, "%s:%" PRId64 ": %s: %s\n", name.c_str(), line, kind, escaped(message).c_str());
  } else {
    std::fprintf(source.err, "%s: %s: %s\n", name.c_str(), kind, escaped(message).c_str());
  }
}

// A synthesized voice plays at the volume that makes it peak like drumkit's sample
// it replaces, so the drums keep the kit's balance whichever way they are played.
// A sample's volume is 1, and level x 1 is level exactly.
double score_volume(Drum drum, double level, bool synth) { return level * drum_command(drum, synth).volume; }

const char* score_command(Drum drum, bool synth) { return drum_command(drum, synth).command; }

int score_hit_ms(Drum drum, bool synth) { return drum_command(drum, synth).hit_ms; }

// For d decimals, the times k / 10^d whose product with 44.1 lands in
// [index, index + 1) start at about index * 10^d / 44.1; the first few integers
// from just below it are tried through the renderer's own conversion, so the text
// is right whatever the rounding of strtof and of the product.
int format_time(int64_t index, char* text) {
  if (index < 0 || index > kMixSlots) return -1;
  double scale = 1;
  for (int decimals = 0; decimals <= kMaxTimeDecimals; ++decimals, scale *= 10) {
    const auto first = static_cast<int64_t>(std::floor(static_cast<double>(index) * scale / 44.1)) - 1;
    for (int64_t k = std::max<int64_t>(first, 0); k <= first + 3; ++k) {
      const int64_t whole = k / static_cast<int64_t>(scale);
      const int64_t fraction = k % static_cast<int64_t>(scale);
      if (decimals == 0) {
        std::snprintf(text, kTimeTextSize, "%" PRId64, whole);
      } else {
        std::snprintf(text, kTimeTextSize, "%" PRId64 ".%0*" PRId64, whole, decimals, fraction);
      }
      int32_t got = 0;
      if (ms_to_samples(std::strtof(text, nullptr), &got) == 0 && got == index) return 0;
    }
  }
  return -1;
}

int write_score(const Groove& groove, bool synth, const Source& source, std::FILE* out) {
  int64_t length = groove.length;
  std::vector<const Hit*> order;
  order.reserve(groove.hits.size());
  int64_t dropped = groove.dropped;
  for (const Hit& hit : groove.hits) {
    if (hit.sample >= kMixSlots) {
      ++dropped;
    } else if (hit.sample >= 0) {
      order.push_back(&hit);
    }
  }
  if (length > kMixSlots) {
    const double lost = static_cast<double>(length - kMixSlots) / kSampleRate;
    report(source, groove.cut_line, "warning",
           "the groove lasts %g s; the score is cut to 10 s, losing the last %g s (%" PRId64
           " hit%s)",
           static_cast<double>(length) / kSampleRate, lost, dropped, dropped == 1 ? "" : "s");
    length = kMixSlots;
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Hit* a, const Hit* b) { return a->sample < b->sample; });

  char time[kTimeTextSize];
  char volume[32];
  if (format_time(length, time) != 0) return -1;
  std::fprintf(out, "len %s 0 0\n", time);
  for (const Hit* hit : order) {
    if (format_time(hit->sample, time) != 0) return -1;
    format_volume(score_volume(hit->drum, hit->level, synth), volume, sizeof volume);
    std::fprintf(out, "%s %s %d %s\n", score_command(hit->drum, synth), time,
                 score_hit_ms(hit->drum, synth), volume);
  }
  if (std::fflush(out) != 0 || std::ferror(out)) return -1;
  return 0;
}

}  // namespace drumrender
