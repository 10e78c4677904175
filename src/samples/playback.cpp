#include "samples/playback.h"

#include <algorithm>

#include "common/console.h"
#include "common/convert.h"
#include "mix/mix.h"
#include "samples/wav_loader.h"

namespace drumrender {

constexpr int32_t kInfoValues = 4;  // values shown in braces on the information line

int play_sample(const char* name, int32_t start, int32_t /*count*/, double volume) {
  SampleRecord* record = find_sample(name);
  if (record == nullptr) record = load_wav_sample(name);
  if (record == nullptr) {
    say("Error: sample %s not found.\n", name);
    return -1;
  }
  print_sample_info(record);
  // Values past `stored` are 0 and would add nothing, so only the held ones are mixed.
  mix_scaled(start, record->data, record->stored, volume);
  return 0;
}

int print_sample_info(const SampleRecord* record) {
  if (record == nullptr) return 0;
  say("name=%s", record->name);
  say("  length: %d\n", record->length);
  say("  id=%d", record->id);
  say("  samplerate=%d", record->samplerate);
  say("  channels=%d", record->channels);
  say("  length=%d", record->length);
  int32_t shown[kInfoValues];
  for (int32_t i = 0; i < kInfoValues; ++i) shown[i] = sample_value(record, i);  // 0 past the values
  say("  {%d %d %d %d}\n", shown[0], shown[1], shown[2], shown[3]);
  return 0;
}

int mix_scaled(int32_t start, const int16_t* values, int32_t count, double volume) {
  // Only the values that land inside the mix buffer are visited, so a hit far
  // outside it costs nothing.
  const int64_t first = std::max<int64_t>(0, -int64_t{start});
  const int64_t last = std::min<int64_t>(count, int64_t{kMixSlots} - start);
  for (int64_t i = first; i < last; ++i) {
    // A 16-bit value times a float-valued volume is exact in double.
    add_to_mix(start + i, low16(to_int32_saturating(static_cast<double>(values[i]) * volume)));
  }
  return 0;
}

}  // namespace drumrender
