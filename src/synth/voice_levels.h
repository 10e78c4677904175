// Per-sample arithmetic of the synthesized voices, kept apart from the loops that
// walk the mix buffer so that each formula exists once and can be checked alone.
//
// Every formula is evaluated in plain double precision in exactly the written order
// and grouping (the build forbids contraction into fused multiply-adds), because the
// rendered bytes depend on each rounding. Sample indices are 64-bit so a position
// past 2^31 cannot overflow; they convert to double exactly. Nothing here fails.
#pragma once

#include <cstdint>

#include "common/convert.h"

namespace drumrender {

// The kick's and snare's amplitude factor A = ((v * 32000) * 2/pi) * 5.
double tone_amplitude(double v);

// The kick's sample i of count before truncation: y * A.
double kick_level(int64_t i, int32_t count, double amplitude);

// The kick's y for sample i of count: its value before the volume factor, so that
// y * A from a table of y gives kick_level's bits.
double kick_wave(int64_t i, int32_t count);

// The snare's sample i of count before truncation, for the noise value n drawn for it.
double snare_level(int64_t i, int32_t count, double amplitude, double n);

// The snare's envelope 0.5^((i * 18) / count).
double snare_gain(int64_t i, int32_t count);

// snare_level with its envelope g given (from snare_gain, or a table of it).
double snare_level_with_gain(int64_t i, double amplitude, double n, double g);

// The hi-hats' noise scale v * 32000, the same for every sample of a hit.
inline double hat_scale(double v) { return v * 32000.0; }

// The hi-hats' scaled noise k = (v * 32000) * n, truncated (saturating) to int32.
// Inline, as it runs for every hi-hat sample.
inline int32_t hat_noise(double v, double n) { return to_int32_saturating(hat_scale(v) * n); }

// The hi-hats' divided value x: the low 16 bits of w as int16, divided by 3 toward
// zero. The narrowing comes before the division, so a wrapped value is divided as wrapped.
inline int16_t hat_divided(int32_t w) { return static_cast<int16_t>(low16(w) / 3); }

// 0.5^((i * 24) / count): closed hi-hat envelope, and g2 of the open hi-hat's release.
double fast_decay_gain(int64_t i, int32_t count);

// 0.5^((i * 2.4) / count): the open hi-hat's decay-phase envelope.
double slow_decay_gain(int64_t i, int32_t count);

// g1 = 0.5^((((count - 1) * 0.9) * 2.4) / count): the level the release starts from.
double release_start_gain(int32_t count);

// D = floor(9 * count / 10), the last index of the open hi-hat's decay phase (count >= 1).
int64_t open_hat_decay_last(int32_t count);

// R = ceil(count / 10), the number of samples of its release phase (count >= 1).
int64_t open_hat_release_length(int32_t count);

}  // namespace drumrender
