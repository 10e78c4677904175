// Synthesized voices: kick and snare (a sine through two arc-tangent stages under an
// exponential decay) and closed and open hi-hats (enveloped, smoothed noise).
//
// Each takes a start index and a sample count in the mix buffer and a volume (a
// single-precision value passed as a double), adds its samples with add_to_mix and
// returns nothing. count <= 0 does nothing and draws no noise. Samples outside the
// mix buffer are not written, but their noise is drawn as if they were, so later
// hits get the same noise wherever an earlier hit stands. Values that cannot fit
// 32 bits saturate (to_int32_saturating). A count's second and later hits read
// their count-dependent factors from a table (voice_tables.h). These never fail.
#pragma once

#include <cstdint>

#include "synth/voice_tables.h"

namespace drumrender {

// The voice of kind, rendered at once into the mix from the current noise state.
void synth_hit(VoiceKind kind, int32_t start, int32_t count, double v);

// Kick ("s_bd0"): 50 Hz sine; draws no noise.
void synth_kick(int32_t start, int32_t count, double v);

// Snare ("s_sd0"): 120 Hz sine with noise in phase and level; draws count values.
void synth_snare(int32_t start, int32_t count, double v);

// Closed hi-hat ("s_hhc0"): fast-decaying noise; draws count values.
void synth_closed_hat(int32_t start, int32_t count, double v);

// Open hi-hat ("s_hho0"): slow decay then a quick release; draws count + 1 values.
void synth_open_hat(int32_t start, int32_t count, double v);

}  // namespace drumrender
