// Hi-hat blocks: the draws, gains and divisions of a run of hi-hat samples, a block
// at a time, in vector lanes: eight draws from eight LCG lanes, then k, w and x of
// them two samples at a time in SSE2 (every x86-64 has it), or four at a time in
// AVX2 where the processor has it (chosen at run time). Elsewhere, one at a time.
//
// Every lane does the same IEEE operations as the scalar formulas of voice_levels.h
// (nothing is contracted: the intrinsics name every operation), and the saturating
// conversions are done branch-free with the same results, so a block gives the bits
// of the plain per-sample loop of voice_render.h, which the tests hold it to. A
// block is at most kHatBlock samples, so its buffers stay in L1. Nothing here fails.
#pragma once

#include <cstdint>

#include "synth/noise.h"

namespace drumrender {

constexpr int64_t kHatBlock = 256;  // samples per block

// x[0 .. m) (m <= kHatBlock) of the next m draws after state (advanced past them)
// with the gains g[0 .. m): x = hat_divided(w), w = g * k, or (k * g1) * g with
// release. in_range: the caller knows that no k or w can leave the int32 range, so
// no lane needs saturating.
void hat_block(bool release, uint64_t& state, const double* g, int64_t m, double scale, double g1, bool in_range,
               int16_t* x);

// Adds x[j + 1] + x[j] + x[j] into slots[j] for j < m, wrapping at 16 bits (|x| <=
// 10922, so each sum fits 16 bits): a block's smoothed values into a SlotSink.
void hat_add_smoothed_slots(int16_t* slots, const int16_t* x, int64_t m);

// The vector lanes of the blocks.
enum class HatLanes : uint8_t { kSse2, kAvx2 };

// Whether this build and processor run lanes.
bool hat_lanes_available(HatLanes lanes);

// Whether hat_block takes the AVX2 lanes: where the processor has them, unless a test
// turned it off to check the SSE2 lanes on such a processor (never while rendering).
// Set it true only where hat_lanes_available(HatLanes::kAvx2).
extern bool hat_use_avx2;

// The steps of the lanes on plain arrays, one vector's worth, so that the tests can
// hold each to its scalar formula at the edges. Each returns false, writing nothing,
// where this build or processor lacks the lanes.
//   saturate: to_int32_saturating of 2 (SSE2) or 4 (AVX2) values;
//   truncate_in_range: AVX2's truncation in place of 4 values inside the int32 range;
//   draws: noise_bits of the states a and b (SSE2);
//   step_and_draw: the 4 states s stepped by jump (bits 0..47 in next) and their
//   draws doubled as exact doubles (AVX2);
//   divide: hat_divided of the low 16 bits of 8 values (SSE2, or AVX2's shuffles).
bool hat_lanes_saturate(HatLanes lanes, const double* in, int32_t* out);
bool hat_lanes_truncate_in_range(const double* in, double* out);
bool hat_lanes_draws(uint64_t a, uint64_t b, int32_t* out);
bool hat_lanes_step_and_draw(const uint64_t* s, NoiseJump jump, uint64_t* next, double* doubled);
bool hat_lanes_divide(HatLanes lanes, const int32_t* w, int16_t* x);

}  // namespace drumrender
