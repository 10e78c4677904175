#include "synth/noise.h"

namespace drumrender {

uint64_t noise_state = 0;

int32_t noise_next() {
  noise_state = noise_state * kNoiseMultiplier + kNoiseIncrement;
  return static_cast<int32_t>((noise_state >> 16) & 0x7FFFFFFFULL);
}

double noise_value() {
  const double r = noise_next();
  return ((r * 2.0) / 2147483647.0) - 1.0;
}

void noise_skip(uint64_t draws) {
  for (uint64_t i = 0; i < draws; ++i) noise_next();  // TODO(synth): jump ahead in O(log n)
}

void noise_reset() { noise_state = 0; }

}  // namespace drumrender
