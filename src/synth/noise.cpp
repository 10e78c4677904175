#include "synth/noise.h"

#include <bit>

namespace drumrender {

uint64_t noise_state = 0;

int32_t noise_next() {
  noise_state = noise_state * kNoiseMultiplier + kNoiseIncrement;
  return noise_bits(noise_state);
}

double noise_value() { return noise_value_from(noise_state); }

namespace {

// One step is the affine map x -> a*x + c (mod 2^64); (a, c) composed with itself
// is (a*a, a*c + c), so squaring k times gives the jump of 2^k steps, kept in
// kPowerJumps.jump[k].
struct PowerJumps {
  NoiseJump jump[64];
};

constexpr PowerJumps power_jumps() {
  PowerJumps p{};
  NoiseJump j{kNoiseMultiplier, kNoiseIncrement};
  for (int k = 0; k < 64; ++k) {
    p.jump[k] = j;
    j = {j.mul * j.mul, (j.mul + 1) * j.add};
  }
  return p;
}

constexpr PowerJumps kPowerJumps = power_jumps();

}  // namespace

// All powers of one map commute, so the jumps of the set bits of `draws` can be
// applied to the state in any order; each costs one multiply and one add.
uint64_t noise_advanced(uint64_t state, uint64_t draws) {
  while (draws != 0) {
    const NoiseJump& j = kPowerJumps.jump[std::countr_zero(draws)];
    state = state * j.mul + j.add;
    draws &= draws - 1;
  }
  return state;
}

void noise_skip(uint64_t draws) { noise_state = noise_advanced(noise_state, draws); }

void noise_reset() { noise_state = 0; }

}  // namespace drumrender
