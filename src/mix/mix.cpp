#include "mix/mix.h"

#include <algorithm>
#include <cstring>

#include "common/convert.h"

namespace drumrender {

int16_t mix_buffer[kMixSlots];
int32_t output_length = 0;
int current_fd = -1;
int64_t* mix_wide = nullptr;

namespace {

// Slots checked and cleared at a time: one 4 KiB page.
constexpr size_t kClearBlockSlots = 2048;

// Zeroes slots [0, slots) of the mix, skipping blocks that are zero already. A
// buffer nothing has been mixed into is still the program's untouched zero pages:
// reading them costs no page of memory, and writing zeros would fault every page in
// only to write what is there.
void zero_slots(size_t slots) {
  for (size_t first = 0; first < slots; first += kClearBlockSlots) {
    const size_t n = std::min(kClearBlockSlots, slots - first);
    const int16_t* block = mix_buffer + first;
    uint32_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= static_cast<uint16_t>(block[i]);
    if (any != 0) std::memset(mix_buffer + first, 0, sizeof(int16_t) * n);
  }
}

}  // namespace

void clear_mix() {
  if (output_length <= 0) return;
  const auto slots = static_cast<size_t>(std::min(output_length, kMixSlots));
  zero_slots(slots);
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
  zero_slots(kMixSlots);
  output_length = 0;
  current_fd = -1;
  mix_wide = nullptr;
}

}  // namespace drumrender
