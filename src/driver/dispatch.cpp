#include "driver/dispatch.h"

#include <cstring>

#include "common/console.h"
#include "mix/mix.h"
#include "render/render.h"
#include "samples/playback.h"

namespace drumrender {

namespace {

enum class RowKind : uint8_t { kVoice, kSample, kLen };

// One row of the command table: a synthesized voice, a sample file, or "len".
struct CommandRow {
  const char* name;
  RowKind row;
  VoiceKind voice;
  const char* sample_file;
};

constexpr CommandRow kCommands[] = {
    {"s_bd0", RowKind::kVoice, VoiceKind::kKick, nullptr},
    {"s_hhc0", RowKind::kVoice, VoiceKind::kClosedHat, nullptr},
    {"s_hho0", RowKind::kVoice, VoiceKind::kOpenHat, nullptr},
    {"s_sd0", RowKind::kVoice, VoiceKind::kSnare, nullptr},
    {"len", RowKind::kLen, VoiceKind::kKick, nullptr},
    {"s_bd", RowKind::kSample, VoiceKind::kKick, "kick.wav"},
    {"s_hhc", RowKind::kSample, VoiceKind::kKick, "chh.wav"},
    {"s_sd", RowKind::kSample, VoiceKind::kKick, "sd.wav"},
    {"s_hho", RowKind::kSample, VoiceKind::kKick, "ohh.wav"},
    {"s_ride", RowKind::kSample, VoiceKind::kKick, "ride.wav"},
    {"s_crash", RowKind::kSample, VoiceKind::kKick, "crash.wav"},
    {"s_tamb", RowKind::kSample, VoiceKind::kKick, "tamb.wav"},
};

// 44.1 samples per millisecond: the double nearest 44.1, widened exactly.
constexpr long double kSamplesPerMs = static_cast<long double>(44.1);

// The product's truncation fits int32 exactly when it lies strictly between these.
constexpr long double kIndexBelow = -2147483649.0L;
constexpr long double kIndexAbove = 2147483648.0L;

void refuse_time(const char* name) { say("Error: time out of range in command %s.\n", name); }

void run_len(const char* name, float first) {
  int32_t length = 0;
  if (ms_to_samples(first, &length) != 0) {
    refuse_time(name);
    return;
  }
  if (length < 0 || length > kMixSlots) {
    const int32_t used = length < 0 ? 0 : kMixSlots;
    say("Error: length %d out of range; using %d.\n", length, used);
    length = used;
  }
  set_output_length(length);
  render_sync();
  clear_mix();
  render_note_len();
}

}  // namespace

int ms_to_samples(float ms, int32_t* index) {
  const long double product = static_cast<long double>(ms) * kSamplesPerMs;
  // NaN fails both comparisons.
  if (!(product > kIndexBelow && product < kIndexAbove)) return -1;
  *index = static_cast<int32_t>(product);
  return 0;
}

void dispatch_command(const char* name, double first, double second, double third) {
  const auto start_ms = static_cast<float>(first);
  const auto length_ms = static_cast<float>(second);
  const auto volume = static_cast<float>(third);
  for (const CommandRow& row : kCommands) {
    if (std::strcmp(name, row.name) != 0) continue;
    if (row.row == RowKind::kLen) {
      run_len(name, start_ms);
      return;
    }
    int32_t count = 0;
    int32_t start = 0;
    if (ms_to_samples(length_ms, &count) != 0 || ms_to_samples(start_ms, &start) != 0) {
      refuse_time(name);
      return;
    }
    if (row.row == RowKind::kVoice) {
      // Rendered at once or kept in a batch; either way the bytes are the same.
      render_synth_hit(row.voice, start, count, volume);
    } else {
      play_sample(row.sample_file, start, count, volume);
    }
    return;  // the names differ, so no later row can match
  }
}

}  // namespace drumrender
