#include "driver/dispatch.h"

#include <cstring>

#include "common/console.h"
#include "mix/mix.h"
#include "samples/playback.h"
#include "synth/voices.h"

namespace drumrender {

namespace {

using VoiceFn = void (*)(int32_t start, int32_t count, double v);

// One row of the command table: a voice, a sample file, or (neither) "len".
struct CommandRow {
  const char* name;
  VoiceFn voice;
  const char* sample_file;
};

constexpr CommandRow kCommands[] = {
    {"s_bd0", synth_kick, nullptr},
    {"s_hhc0", synth_closed_hat, nullptr},
    {"s_hho0", synth_open_hat, nullptr},
    {"s_sd0", synth_snare, nullptr},
    {"len", nullptr, nullptr},
    {"s_bd", nullptr, "kick.wav"},
    {"s_hhc", nullptr, "chh.wav"},
    {"s_sd", nullptr, "sd.wav"},
    {"s_hho", nullptr, "ohh.wav"},
    {"s_ride", nullptr, "ride.wav"},
    {"s_crash", nullptr, "crash.wav"},
    {"s_tamb", nullptr, "tamb.wav"},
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
  clear_mix();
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
    if (row.voice == nullptr && row.sample_file == nullptr) {
      run_len(name, start_ms);
      return;
    }
    int32_t count = 0;
    int32_t start = 0;
    if (ms_to_samples(length_ms, &count) != 0 || ms_to_samples(start_ms, &start) != 0) {
      refuse_time(name);
      return;
    }
    if (row.voice != nullptr) {
      row.voice(start, count, volume);
    } else {
      play_sample(row.sample_file, start, count, volume);
    }
    return;  // the names differ, so no later row can match
  }
}

}  // namespace drumrender
