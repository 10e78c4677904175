#include "mix/mix.h"

#include <algorithm>
#include <cstring>

#include "common/convert.h"

namespace drumrender {

int16_t mix_buffer[kMixSlots];
int32_t output_length = 0;
int current_fd = -1;
int64_t* mix_wide = nullptr;

void clear_mix() {
  if (output_length <= 0) return;
  const auto slots = static_cast<size_t>(std::min(output_length, kMixSlots));
  std::memset(mix_buffer, 0, sizeof(int16_t) * slots);
  if (mix_wide != nullptr) std::memset(mix_wide, 0, sizeof(int64_t) * slots);
}

void add_to_mix(int64_t index, int32_t value) {
  if (index < 0 || index >= kMixSlots) return;
  int16_t& slot = mix_buffer[index];
  slot = low16(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(slot)) +
                                    static_cast<uint32_t>(value)));
  // Unsigned, so that even billions of hits on one slot stay defined.
  if (mix_wide != nullptr) {
    mix_wide[index] = static_cast<int64_t>(static_cast<uint64_t>(mix_wide[index]) +
                                           static_cast<uint64_t>(int64_t{value}));
  }
}

void set_output_length(int32_t length) { output_length = std::clamp(length, int32_t{0}, kMixSlots); }

void mix_reset() {
  std::memset(mix_buffer, 0, sizeof mix_buffer);
  output_length = 0;
  current_fd = -1;
  mix_wide = nullptr;
}

}  // namespace drumrender
