#include "synth/noise.h"

namespace drumrender {

uint64_t noise_state = 0;

int32_t noise_next() {
  noise_state = noise_state * kNoiseMultiplier + kNoiseIncrement;
  return noise_bits(noise_state);
}

double noise_value() { return noise_value_from(noise_state); }

// One step is the affine map x -> a*x + c (mod 2^64); `draws` steps are that map
// composed with itself, built by squaring: (a, c) composed with itself is
// (a*a, a*c + c). All powers of one map commute, so the bits of `draws` can be
// applied low bit first.
uint64_t noise_advanced(uint64_t state, uint64_t draws) {
  uint64_t mul = 1;
  uint64_t add = 0;
  uint64_t a = kNoiseMultiplier;
  uint64_t c = kNoiseIncrement;
  while (draws != 0) {
    if ((draws & 1U) != 0) {
      mul = mul * a;
      add = add * a + c;
    }
    c = (a + 1) * c;
    a = a * a;
    draws >>= 1;
  }
  return mul * state + add;
}

void noise_skip(uint64_t draws) { noise_state = noise_advanced(noise_state, draws); }

void noise_reset() { noise_state = 0; }

}  // namespace drumrender
