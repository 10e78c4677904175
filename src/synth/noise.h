// Noise generator: the one process-wide pseudo-random sequence the snare and the
// hi-hats draw from, a 64-bit linear congruential generator that starts from a
// fixed state and is never reseeded, so a score renders the same bytes every run.
//
// noise_skip jumps the state ahead by any number of draws in logarithmic time, so a
// voice can pass over samples outside the mix buffer at no cost. The *_from forms
// work on a caller's copy of a state, so a hit can be rendered from the position its
// score line had in the sequence on any thread. Nothing here fails.
#pragma once

#include <cstdint>

namespace drumrender {

constexpr uint64_t kNoiseMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kNoiseIncrement = 11;

// The generator's state; 0 at process start.
extern uint64_t noise_state;

// Advances the state one step; returns bits 16..46 of the new state (0 .. 2^31 - 1).
int32_t noise_next();

// One draw mapped to a real in [-1, 1]: (2r / 2147483647.0) - 1.
double noise_value();

// Advances the state exactly as `draws` calls of noise_next would, in O(log draws).
void noise_skip(uint64_t draws);

// The draw r a state just stepped to gives: its bits 16..46.
inline int32_t noise_bits(uint64_t state) { return static_cast<int32_t>((state >> 16) & 0x7FFFFFFFULL); }

// A draw r mapped to a real in [-1, 1].
inline double noise_value_of(int32_t r) { return ((static_cast<double>(r) * 2.0) / 2147483647.0) - 1.0; }

// One draw from `state` (advanced in place), mapped as noise_value maps it.
inline double noise_value_from(uint64_t& state) {
  state = state * kNoiseMultiplier + kNoiseIncrement;
  return noise_value_of(noise_bits(state));
}

// `draws` steps in one, x -> mul * x + add (mod 2^64), for a count known at compile
// time: a loop can start lane k at noise_jump(k) of one state and step every lane by
// the same jump, so that the lanes together walk the one sequence.
struct NoiseJump {
  uint64_t mul;
  uint64_t add;
};

constexpr NoiseJump noise_jump(int draws) {
  NoiseJump j{1, 0};
  for (int i = 0; i < draws; ++i) j = {j.mul * kNoiseMultiplier, j.add * kNoiseMultiplier + kNoiseIncrement};
  return j;
}

// The state `draws` steps after `state`, in O(log draws).
uint64_t noise_advanced(uint64_t state, uint64_t draws);

// Restores the start-of-process state (0).
void noise_reset();

}  // namespace drumrender
