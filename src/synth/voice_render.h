// Renders any range of slots of one synthesized hit into a sink, from the noise
// state the hit starts at, with or without its per-count table. The voices, the
// batch renderer and the tests share these loops, so a hit cut into pieces on
// several threads computes each value exactly as the whole hit does.
//
// A hit adds the values of its samples at positions start + i; render_hit_slots
// adds only those at positions lo <= j < hi (0 <= lo <= hi <= kMixSlots) and draws
// its noise from a copy of hit.noise, never from the process-wide state. A hi-hat
// piece that starts after its phase's first sample recomputes the sample before
// the piece, whose x is the smoothing value the piece starts from. A Sink has
// `void add(int64_t slot, int32_t value)`. Nothing here fails.
//
// The hi-hats run through a blocked loop: eight draws at a time from eight LCG
// lanes, then k, w and x of them two samples at a time in SSE2, or four at a time
// in AVX2 where the processor has it, then the smoothing and the adds of the block.
// Every lane does the same IEEE operations as the scalar formulas, and the
// saturating conversions are done branch-free with the same results.
// render_hit_slots_reference keeps the plain per-sample loops; the tests hold the
// blocked loops to their bits. The snare skips the samples of its quiet tail, which
// add 0 (snare_quiet_gain); its reference computes every one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/convert.h"
#include "common/cpu.h"
#include "mix/mix.h"
#include "synth/noise.h"
#include "synth/voice_levels.h"
#include "synth/voice_tables.h"

namespace drumrender {

struct SynthHit {
  VoiceKind kind;
  int32_t start;
  int32_t count;             // >= 1
  double v;
  uint64_t noise;            // the noise state before the hit's first draw
  const VoiceTable* table;   // nullptr: the reference formulas
};

// Noise values a hit of kind and count draws (0 for count <= 0).
inline uint64_t hit_draws(VoiceKind kind, int32_t count) {
  if (count <= 0 || kind == VoiceKind::kKick) return 0;
  return kind == VoiceKind::kOpenHat ? uint64_t(count) + 1 : uint64_t(count);
}

// The slots a hit writes inside the buffer, as [lo, hi); lo == hi when none.
struct SlotRange {
  int64_t lo;
  int64_t hi;
};

inline SlotRange hit_slots(int32_t start, int32_t count) {
  const int64_t lo = std::clamp<int64_t>(start, 0, kMixSlots);
  const int64_t hi = std::clamp<int64_t>(int64_t{start} + std::max(count, 0), lo, kMixSlots);
  return {lo, hi};
}

// The sink of the mix buffer itself, through add_to_mix.
struct MixSink {
  void add(int64_t slot, int32_t value) { add_to_mix(slot, value); }
};

// The sink of a watched mix (mix_watch set): what add_to_mix does then, inline.
struct WatchSink {
  MixWatch* watch;
  void add(int64_t slot, int32_t value) { watch_add(*watch, slot, value); }
};

// The sink of a watched mix for slots inside its window: their wide sums alone.
struct WideSink {
  int64_t* sums;  // sums[slot - first]
  int64_t first;
  void add(int64_t slot, int32_t value) {
    int64_t& sum = sums[slot - first];
    sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(int64_t{value}));
  }
};

// A sink over slots[0 ..] standing for mix positions first .., wrapping at 16 bits.
struct SlotSink {
  int16_t* slots;
  int64_t first;
  void add(int64_t slot, int32_t value) {
    int16_t& s = slots[slot - first];
    s = low16(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s)) + static_cast<uint32_t>(value)));
  }
};

namespace voice_detail {

// Indices a <= i < b of a run at positions base + i (i < length) with lo <= base + i < hi.
struct IndexSpan {
  int64_t a;
  int64_t b;
};

inline IndexSpan span_within(int64_t base, int64_t length, int64_t lo, int64_t hi) {
  const int64_t a = std::clamp<int64_t>(lo - base, 0, length);
  const int64_t b = std::clamp<int64_t>(hi - base, a, length);
  return {a, b};
}

// One hi-hat phase of `length` steps at positions base + i whose first draw follows
// `state`, with w = gain_of(i, k); the smoothing value starts at 0. The reference loop.
template <typename Sink, typename GainOf>
void hat_phase_reference(Sink& sink, uint64_t state, int64_t base, int64_t length, double v, int64_t lo, int64_t hi,
                         GainOf gain_of) {
  const IndexSpan span = span_within(base, length, lo, hi);
  if (span.a == span.b) return;
  int16_t p = 0;
  if (span.a > 0) {
    state = noise_advanced(state, static_cast<uint64_t>(span.a - 1));
    p = hat_divided(gain_of(span.a - 1, hat_noise(v, noise_value_from(state))));
  }
  for (int64_t i = span.a; i < span.b; ++i) {
    const int16_t x = hat_divided(gain_of(i, hat_noise(v, noise_value_from(state))));
    sink.add(base + i, x + p + p);
    p = x;
  }
}

// ---- The blocked hi-hat loop.

constexpr int64_t kHatBlock = 256;  // samples per block: its buffers stay in L1

// w of one sample from its draw r and gain g: g * k, or (k * g1) * g in a release.
template <bool kRelease>
inline int32_t hat_gained(int32_t r, double scale, double g, double g1) {
  const int32_t k = to_int32_saturating(scale * noise_value_of(r));
  if constexpr (kRelease) {
    return to_int32_saturating((static_cast<double>(k) * g1) * g);
  } else {
    return to_int32_saturating(g * k);
  }
}

#if defined(__SSE2__) && defined(__x86_64__)
#define DRUMRENDER_HAT_SSE2 1

// to_int32_saturating of both lanes: NaN becomes 0, then the clamp to the int32
// range leaves every in-range value alone and takes the saturated ones to the
// limits, which truncate to INT32_MAX and INT32_MIN.
inline __m128i to_int32_saturating_x2(__m128d x) {
  x = _mm_and_pd(x, _mm_cmpord_pd(x, x));
  x = _mm_min_pd(x, _mm_set1_pd(2147483647.0));
  x = _mm_max_pd(x, _mm_set1_pd(-2147483648.0));
  return _mm_cvttpd_epi32(x);
}

// Truncation of both lanes; kInRange: the caller knows both lie inside the int32
// range, where truncation is what to_int32_saturating does.
template <bool kInRange>
inline __m128i to_int32_x2(__m128d x) {
  if constexpr (kInRange) {
    return _mm_cvttpd_epi32(x);
  } else {
    return to_int32_saturating_x2(x);
  }
}

// The draws of the states a and b (just stepped to) as two int32 lanes, packed in
// general registers so that nothing goes through memory.
inline __m128i noise_bits_x2(uint64_t a, uint64_t b) {
  const uint64_t packed = (((a >> 16) & 0xFFFFFFFFULL) | ((b >> 16) << 32)) & 0x7FFFFFFF7FFFFFFFULL;
  return _mm_cvtsi64_si128(static_cast<long long>(packed));
}

// hat_gained of the draws r (low two lanes) and gains g[0..1], in the low two lanes.
template <bool kRelease, bool kInRange>
inline __m128i hat_gained_x2(__m128i r, const double* g, __m128d scale, __m128d g1) {
  const __m128d rd = _mm_cvtepi32_pd(r);
  const __m128d n = _mm_sub_pd(_mm_div_pd(_mm_mul_pd(rd, _mm_set1_pd(2.0)), _mm_set1_pd(2147483647.0)),
                               _mm_set1_pd(1.0));
  const __m128d k = _mm_cvtepi32_pd(to_int32_x2<kInRange>(_mm_mul_pd(scale, n)));
  const __m128d gv = _mm_loadu_pd(g);
  const __m128d w = kRelease ? _mm_mul_pd(_mm_mul_pd(k, g1), gv) : _mm_mul_pd(gv, k);
  return to_int32_x2<kInRange>(w);
}

// hat_divided of the low 16 bits of eight int32 lanes (w0 low half, w1 high half):
// sign-extend the low halves, pack, and divide by 3 toward zero as multiply-high
// by 0x5556 plus one for negatives.
inline __m128i hat_divided_x8(__m128i w0, __m128i w1) {
  w0 = _mm_srai_epi32(_mm_slli_epi32(w0, 16), 16);
  w1 = _mm_srai_epi32(_mm_slli_epi32(w1, 16), 16);
  const __m128i w = _mm_packs_epi32(w0, w1);
  return _mm_sub_epi16(_mm_mulhi_epi16(w, _mm_set1_epi16(0x5556)), _mm_srai_epi16(w, 15));
}
#endif

// x[0 .. m) of the next m draws after state (advanced past them) with the gains
// g[0 .. m). kInRange: every k and w is known to lie inside the int32 range, so no
// lane needs saturating. Eight draws at a time come from eight LCG lanes that each
// jump from the same state, so the serial multiply chain is an eighth as long.
template <bool kRelease, bool kInRange>
inline void hat_block(uint64_t& state, const double* g, int64_t m, double scale, double g1, int16_t* x) {
  uint64_t s = state;
  int64_t j = 0;
#if defined(DRUMRENDER_HAT_SSE2)
  constexpr NoiseJump j1 = noise_jump(1);
  constexpr NoiseJump j2 = noise_jump(2);
  constexpr NoiseJump j3 = noise_jump(3);
  constexpr NoiseJump j4 = noise_jump(4);
  constexpr NoiseJump j5 = noise_jump(5);
  constexpr NoiseJump j6 = noise_jump(6);
  constexpr NoiseJump j7 = noise_jump(7);
  constexpr NoiseJump j8 = noise_jump(8);
  const __m128d scale2 = _mm_set1_pd(scale);
  const __m128d g12 = _mm_set1_pd(g1);
  for (; j + 8 <= m; j += 8) {
    const __m128i r01 = noise_bits_x2(s * j1.mul + j1.add, s * j2.mul + j2.add);
    const __m128i r23 = noise_bits_x2(s * j3.mul + j3.add, s * j4.mul + j4.add);
    const __m128i r45 = noise_bits_x2(s * j5.mul + j5.add, s * j6.mul + j6.add);
    const __m128i r67 = noise_bits_x2(s * j7.mul + j7.add, s * j8.mul + j8.add);
    s = s * j8.mul + j8.add;
    const __m128i a = _mm_unpacklo_epi64(hat_gained_x2<kRelease, kInRange>(r01, g + j, scale2, g12),
                                         hat_gained_x2<kRelease, kInRange>(r23, g + j + 2, scale2, g12));
    const __m128i b = _mm_unpacklo_epi64(hat_gained_x2<kRelease, kInRange>(r45, g + j + 4, scale2, g12),
                                         hat_gained_x2<kRelease, kInRange>(r67, g + j + 6, scale2, g12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j), hat_divided_x8(a, b));
  }
#endif
  for (; j < m; ++j) {
    s = s * kNoiseMultiplier + kNoiseIncrement;
    x[j] = hat_divided(hat_gained<kRelease>(noise_bits(s), scale, g[j], g1));
  }
  state = s;
}

#if defined(DRUMRENDER_HAT_SSE2) && defined(__GNUC__)
#define DRUMRENDER_HAT_AVX2 1
// hat_block in four-lane AVX2 for the processors that have it (chosen at run time;
// the default build stays SSE2). The lanes do the same IEEE operations as the two
// SSE2 lanes and the scalar formulas; AVX2 brings no fused multiply-add, and the
// intrinsics name every operation, so nothing can be contracted.
#define DRUMRENDER_TARGET_AVX2 __attribute__((target("avx2")))

DRUMRENDER_TARGET_AVX2 inline __m128i to_int32_saturating_x4(__m256d x) {
  x = _mm256_and_pd(x, _mm256_cmp_pd(x, x, _CMP_ORD_Q));
  x = _mm256_min_pd(x, _mm256_set1_pd(2147483647.0));
  x = _mm256_max_pd(x, _mm256_set1_pd(-2147483648.0));
  return _mm256_cvttpd_epi32(x);
}

template <bool kInRange>
DRUMRENDER_TARGET_AVX2 inline __m128i to_int32_x4(__m256d x) {
  if constexpr (kInRange) {
    return _mm256_cvttpd_epi32(x);
  } else {
    return to_int32_saturating_x4(x);
  }
}

// The constants noise_step_x4 steps four lanes with, for the step x -> mul * x + add.
struct NoiseStepX4 {
  __m256i mul;    // in every lane
  __m256i cross;  // 16-bit words 0 and 2 of each lane: bits 32..47 and 0..15 of mul
  __m256i add;
};

DRUMRENDER_TARGET_AVX2 inline NoiseStepX4 noise_step_constants_x4(NoiseJump jump) {
  const uint64_t cross = ((jump.mul >> 32) & 0xFFFFU) | ((jump.mul & 0xFFFFU) << 32);
  return {_mm256_set1_epi64x(static_cast<long long>(jump.mul)), _mm256_set1_epi64x(static_cast<long long>(cross)),
          _mm256_set1_epi64x(static_cast<long long>(jump.add))};
}

// Four LCG lanes stepped at once, right in bits 0..47 (all that the draws and the
// later steps' bits 0..47 depend on; the bits above are left undefined). AVX2 has
// no 64-bit multiply: the low halves' full product comes from a 32-bit multiply,
// and the cross terms s_hi * mul_lo + s_lo * mul_hi matter only mod 2^16 (they are
// shifted up by 32), so one 16-bit multiply forms both, in words 0 and 2.
DRUMRENDER_TARGET_AVX2 inline __m256i noise_step_x4(__m256i s, const NoiseStepX4& step) {
  const __m256i words = _mm256_mullo_epi16(s, step.cross);
  const __m256i cross = _mm256_and_si256(_mm256_add_epi64(words, _mm256_slli_epi64(words, 32)),
                                         _mm256_set1_epi64x(0x0000FFFF00000000LL));
  return _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(s, step.mul), cross), step.add);
}

// Twice the draws of four states, r * 2.0, as exact doubles. The draw is bits 16..46
// of the state; kept in place as mantissa bits 16..46 of 2^37, where mantissa bit 16
// weighs 2^(37 - 52 + 16) = 2, they make 2^37 + 2r, and 2^37 is then subtracted.
DRUMRENDER_TARGET_AVX2 inline __m256d noise_draws_doubled_x4(__m256i s) {
  const __m256i r_in_place = _mm256_and_si256(s, _mm256_set1_epi64x(0x00007FFFFFFF0000LL));
  const __m256i two37 = _mm256_set1_epi64x(0x4240000000000000LL);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(r_in_place, two37)), _mm256_castsi256_pd(two37));
}

// k as a double: truncated in place while in range (a zero may come out as -0.0,
// which every later step treats as 0), else through the saturating conversion.
template <bool kInRange>
DRUMRENDER_TARGET_AVX2 inline __m256d hat_noise_x4(__m256d scaled) {
  if constexpr (kInRange) {
    return _mm256_round_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  } else {
    return _mm256_cvtepi32_pd(to_int32_saturating_x4(scaled));
  }
}

// hat_gained of the doubled draws r2 and the gains g[0..3], in four int32 lanes.
template <bool kRelease, bool kInRange>
DRUMRENDER_TARGET_AVX2 inline __m128i hat_gained_x4(__m256d r2, const double* g, __m256d scale, __m256d g1) {
  const __m256d n = _mm256_sub_pd(_mm256_div_pd(r2, _mm256_set1_pd(2147483647.0)), _mm256_set1_pd(1.0));
  const __m256d k = hat_noise_x4<kInRange>(_mm256_mul_pd(scale, n));
  const __m256d gv = _mm256_loadu_pd(g);
  const __m256d w = kRelease ? _mm256_mul_pd(_mm256_mul_pd(k, g1), gv) : _mm256_mul_pd(gv, k);
  return to_int32_x4<kInRange>(w);
}

// hat_divided_x8 with the low halves gathered by byte shuffles.
DRUMRENDER_TARGET_AVX2 inline __m128i hat_divided_x8_ssse3(__m128i w0, __m128i w1) {
  const __m128i low_halves = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i w = _mm_unpacklo_epi64(_mm_shuffle_epi8(w0, low_halves), _mm_shuffle_epi8(w1, low_halves));
  return _mm_sub_epi16(_mm_mulhi_epi16(w, _mm_set1_epi16(0x5556)), _mm_srai_epi16(w, 15));
}

template <bool kRelease, bool kInRange>
DRUMRENDER_TARGET_AVX2 void hat_block_avx2(uint64_t& state, const double* g, int64_t m, double scale, double g1,
                                           int16_t* x) {
  constexpr NoiseJump j1 = noise_jump(1);
  constexpr NoiseJump j2 = noise_jump(2);
  constexpr NoiseJump j3 = noise_jump(3);
  constexpr NoiseJump j4 = noise_jump(4);
  constexpr NoiseJump j5 = noise_jump(5);
  constexpr NoiseJump j6 = noise_jump(6);
  constexpr NoiseJump j7 = noise_jump(7);
  constexpr NoiseJump j8 = noise_jump(8);
  const __m256d scale4 = _mm256_set1_pd(scale);
  const __m256d g14 = _mm256_set1_pd(g1);
  uint64_t s = state;
  int64_t j = 0;
  if (m >= 8) {
    // Lanes 1..4 and 5..8 after s, each stepped eight draws per group.
    const auto lane = [s](NoiseJump jump) { return static_cast<long long>(s * jump.mul + jump.add); };
    __m256i low = _mm256_set_epi64x(lane(j4), lane(j3), lane(j2), lane(j1));
    __m256i high = _mm256_set_epi64x(lane(j8), lane(j7), lane(j6), lane(j5));
    const NoiseStepX4 step = noise_step_constants_x4(j8);
    for (; j + 8 <= m; j += 8) {
      const __m128i a = hat_gained_x4<kRelease, kInRange>(noise_draws_doubled_x4(low), g + j, scale4, g14);
      const __m128i b = hat_gained_x4<kRelease, kInRange>(noise_draws_doubled_x4(high), g + j + 4, scale4, g14);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x + j), hat_divided_x8_ssse3(a, b));
      low = noise_step_x4(low, step);
      high = noise_step_x4(high, step);
      s = s * j8.mul + j8.add;
    }
  }
  for (; j < m; ++j) {
    s = s * kNoiseMultiplier + kNoiseIncrement;
    x[j] = hat_divided(hat_gained<kRelease>(noise_bits(s), scale, g[j], g1));
  }
  state = s;
}

// Whether the hi-hats run hat_block_avx2: where the processor has it, unless a test
// turned it off to check the SSE2 loop on such a processor (never while rendering).
inline bool hat_use_avx2 = cpu_has_avx2();
#endif

// hat_block through the widest loop this processor runs, without saturating when
// in_range says no k or w can leave the int32 range.
template <bool kRelease>
inline void hat_block_dispatch(uint64_t& state, const double* g, int64_t m, double scale, double g1, bool in_range,
                               int16_t* x) {
#if defined(DRUMRENDER_HAT_AVX2)
  if (hat_use_avx2) {
    if (in_range) {
      hat_block_avx2<kRelease, true>(state, g, m, scale, g1, x);
    } else {
      hat_block_avx2<kRelease, false>(state, g, m, scale, g1, x);
    }
    return;
  }
#endif
  if (in_range) {
    hat_block<kRelease, true>(state, g, m, scale, g1, x);
  } else {
    hat_block<kRelease, false>(state, g, m, scale, g1, x);
  }
}

// Adds x[j + 1] + x[j] + x[j] at positions pos + j, for j < m (x[0] is the
// smoothing value before the first).
template <typename Sink>
inline void hat_add_smoothed(Sink& sink, int64_t pos, const int16_t* x, int64_t m) {
  for (int64_t j = 0; j < m; ++j) sink.add(pos + j, x[j + 1] + x[j] + x[j]);
}

// The same into a SlotSink. |x| <= 10922, so each value fits 16 bits and a 16-bit
// wrapping add of it is what SlotSink::add does.
inline void hat_add_smoothed(SlotSink& sink, int64_t pos, const int16_t* x, int64_t m) {
  int64_t j = 0;
#if defined(DRUMRENDER_HAT_SSE2)
  int16_t* slots = sink.slots + (pos - sink.first);
  for (; j + 8 <= m; j += 8) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j + 1));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
    const __m128i value = _mm_add_epi16(cur, _mm_add_epi16(prev, prev));
    __m128i* slot = reinterpret_cast<__m128i*>(slots + j);
    _mm_storeu_si128(slot, _mm_add_epi16(_mm_loadu_si128(slot), value));
  }
#endif
  for (; j < m; ++j) sink.add(pos + j, x[j + 1] + x[j] + x[j]);
}

// hat_phase_reference with w = g * k (kRelease: (k * g1) * g), g = table[i], or
// gain_at(i) when table is nullptr, computed a block at a time.
template <bool kRelease, typename Sink, typename GainAt>
void hat_phase(Sink& sink, uint64_t state, int64_t base, int64_t length, double v, int64_t lo, int64_t hi,
               const double* table, double g1, GainAt gain_at) {
  const IndexSpan span = span_within(base, length, lo, hi);
  if (span.a == span.b) return;
  const double scale = hat_scale(v);
  // |n| <= 1 and every gain (g, g1) is a power of 0.5 at most 1, so while |v * 32000|
  // is below 2^31 (false for NaN) each k and w is too and truncates in range.
  const bool in_range = std::fabs(scale) < 2147483648.0 && std::fabs(g1) <= 1.0;
  // A piece that starts inside the phase computes the sample before it for its x.
  int64_t i = span.a > 0 ? span.a - 1 : 0;
  bool first_is_before = span.a > 0;
  if (i > 0) state = noise_advanced(state, static_cast<uint64_t>(i));
  int16_t x[kHatBlock + 1];  // x[0]: the smoothing value the block starts from
  double gains[kHatBlock];
  x[0] = 0;
  while (i < span.b) {
    const int64_t m = std::min(kHatBlock, span.b - i);
    const double* g = gains;
    if (table != nullptr) {
      g = table + i;
    } else {
      for (int64_t j = 0; j < m; ++j) gains[j] = gain_at(i + j);
    }
    hat_block_dispatch<kRelease>(state, g, m, scale, g1, in_range, x + 1);
    if (first_is_before) {
      hat_add_smoothed(sink, base + i + 1, x + 1, m - 1);
      first_is_before = false;
    } else {
      hat_add_smoothed(sink, base + i, x, m);
    }
    x[0] = x[m];
    i += m;
  }
}

template <typename Sink>
void kick(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const double a = tone_amplitude(h.v);
  const IndexSpan span = span_within(h.start, h.count, lo, hi);
  if (h.table != nullptr) {
    const double* y = h.table->values;
    for (int64_t i = span.a; i < span.b; ++i) sink.add(h.start + i, to_int32_saturating(y[i] * a));
  } else {
    for (int64_t i = span.a; i < span.b; ++i) sink.add(h.start + i, to_int32_saturating(kick_level(i, h.count, a)));
  }
}

// The snare's samples one by one from the formulas (the reference).
template <typename Sink>
void snare_reference(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const double a = tone_amplitude(h.v);
  const IndexSpan span = span_within(h.start, h.count, lo, hi);
  if (span.a == span.b) return;
  uint64_t state = noise_advanced(h.noise, static_cast<uint64_t>(span.a));
  for (int64_t i = span.a; i < span.b; ++i) {
    const double n = noise_value_from(state);
    sink.add(h.start + i, to_int32_saturating(snare_level(i, h.count, a, n)));
  }
}

// The envelope gain at or below which a snare sample of amplitude a adds 0. The
// value is atan(g * u) * a with |u| = |(20/pi * atan(x)) * 0.2| and |x| = |(sin + 0.4 n)
// * 0.05| <= 0.07, so |u| < 0.0892; since |atan(z)| <= |z|, g * 0.0892 * |a| <= 0.5
// keeps |value| at most half of 1 (a margin far wider than any rounding of sin,
// atan and the products), and it truncates to 0. NaN for a NaN amplitude (then no
// gain passes the test) and 0 for an infinite one (no gain is 0).
inline double snare_quiet_gain(double a) { return 0.5 / (0.0892 * std::fabs(a)); }

// The snare: the reference's values, except that a sample whose envelope gain
// is at or below snare_quiet_gain adds 0 and is not computed (its noise draw is
// still taken): about the last fifth of a hit at ordinary volumes, where sin and
// the two atan calls were most of the work.
template <typename Sink>
void snare(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const double a = tone_amplitude(h.v);
  const IndexSpan span = span_within(h.start, h.count, lo, hi);
  if (span.a == span.b) return;
  const double quiet = snare_quiet_gain(a);
  uint64_t state = noise_advanced(h.noise, static_cast<uint64_t>(span.a));
  if (h.table != nullptr) {
    const double* g = h.table->values;
    for (int64_t i = span.a; i < span.b; ++i) {
      const double n = noise_value_from(state);
      if (g[i] <= quiet) continue;
      sink.add(h.start + i, to_int32_saturating(snare_level_with_gain(i, a, n, g[i])));
    }
  } else {
    for (int64_t i = span.a; i < span.b; ++i) {
      const double n = noise_value_from(state);
      const double g = snare_gain(i, h.count);
      if (g <= quiet) continue;
      sink.add(h.start + i, to_int32_saturating(snare_level_with_gain(i, a, n, g)));
    }
  }
}

template <typename Sink>
void closed_hat_reference(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const int32_t count = h.count;
  if (h.table != nullptr) {
    const double* g = h.table->values;
    hat_phase_reference(sink, h.noise, h.start, count, h.v, lo, hi,
                        [g](int64_t i, int32_t k) { return to_int32_saturating(g[i] * k); });
  } else {
    hat_phase_reference(sink, h.noise, h.start, count, h.v, lo, hi,
                        [count](int64_t i, int32_t k) { return to_int32_saturating(fast_decay_gain(i, count) * k); });
  }
}

// Decay at start + 0 .. start + D, then release at start + D .. start + count - 1:
// position start + D gets a value from each phase; the release's draws follow the
// decay's D + 1.
template <typename Sink>
void open_hat_reference(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const int32_t count = h.count;
  const int64_t last = open_hat_decay_last(count);
  const int64_t release = open_hat_release_length(count);
  const int64_t release_base = int64_t{h.start} + last;
  const IndexSpan release_span = span_within(release_base, release, lo, hi);
  if (h.table != nullptr) {
    const double* decay_g = h.table->values;
    const double* release_g = h.table->values + last + 1;
    const double g1 = h.table->release_start;
    hat_phase_reference(sink, h.noise, h.start, last + 1, h.v, lo, hi,
                        [decay_g](int64_t i, int32_t k) { return to_int32_saturating(decay_g[i] * k); });
    if (release_span.a == release_span.b) return;
    hat_phase_reference(sink, noise_advanced(h.noise, static_cast<uint64_t>(last + 1)), release_base, release, h.v, lo,
                        hi, [g1, release_g](int64_t i, int32_t k) {
                          return to_int32_saturating((static_cast<double>(k) * g1) * release_g[i]);
                        });
  } else {
    hat_phase_reference(sink, h.noise, h.start, last + 1, h.v, lo, hi,
                        [count](int64_t i, int32_t k) { return to_int32_saturating(slow_decay_gain(i, count) * k); });
    if (release_span.a == release_span.b) return;
    const double g1 = release_start_gain(count);
    hat_phase_reference(sink, noise_advanced(h.noise, static_cast<uint64_t>(last + 1)), release_base, release, h.v, lo,
                        hi, [count, g1](int64_t i, int32_t k) {
                          return to_int32_saturating((static_cast<double>(k) * g1) * fast_decay_gain(i, count));
                        });
  }
}

// The hi-hats through the blocked loop, with the reference's gains.
template <typename Sink>
void closed_hat(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const int32_t count = h.count;
  const double* table = h.table != nullptr ? h.table->values : nullptr;
  hat_phase<false>(sink, h.noise, h.start, count, h.v, lo, hi, table, 0.0,
                   [count](int64_t i) { return fast_decay_gain(i, count); });
}

template <typename Sink>
void open_hat(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const int32_t count = h.count;
  const int64_t last = open_hat_decay_last(count);
  const int64_t release = open_hat_release_length(count);
  const int64_t release_base = int64_t{h.start} + last;
  const double* decay_g = h.table != nullptr ? h.table->values : nullptr;
  const double* release_g = h.table != nullptr ? h.table->values + last + 1 : nullptr;
  hat_phase<false>(sink, h.noise, h.start, last + 1, h.v, lo, hi, decay_g, 0.0,
                   [count](int64_t i) { return slow_decay_gain(i, count); });
  const IndexSpan release_span = span_within(release_base, release, lo, hi);
  if (release_span.a == release_span.b) return;
  const double g1 = h.table != nullptr ? h.table->release_start : release_start_gain(count);
  hat_phase<true>(sink, noise_advanced(h.noise, static_cast<uint64_t>(last + 1)), release_base, release, h.v, lo, hi,
                  release_g, g1, [count](int64_t i) { return fast_decay_gain(i, count); });
}

}  // namespace voice_detail

// Adds the values of hit at positions lo <= j < hi into sink.
template <typename Sink>
void render_hit_slots(const SynthHit& hit, int64_t lo, int64_t hi, Sink& sink) {
  if (hit.count <= 0 || lo >= hi) return;
  switch (hit.kind) {
    case VoiceKind::kKick:
      voice_detail::kick(sink, hit, lo, hi);
      return;
    case VoiceKind::kSnare:
      voice_detail::snare(sink, hit, lo, hi);
      return;
    case VoiceKind::kClosedHat:
      voice_detail::closed_hat(sink, hit, lo, hi);
      return;
    case VoiceKind::kOpenHat:
      voice_detail::open_hat(sink, hit, lo, hi);
      return;
  }
}

// render_hit_slots with the hi-hats' plain per-sample loops: the reference the
// blocked loop is held to.
template <typename Sink>
void render_hit_slots_reference(const SynthHit& hit, int64_t lo, int64_t hi, Sink& sink) {
  if (hit.count <= 0 || lo >= hi) return;
  switch (hit.kind) {
    case VoiceKind::kClosedHat:
      voice_detail::closed_hat_reference(sink, hit, lo, hi);
      return;
    case VoiceKind::kOpenHat:
      voice_detail::open_hat_reference(sink, hit, lo, hi);
      return;
    case VoiceKind::kSnare:
      voice_detail::snare_reference(sink, hit, lo, hi);
      return;
    default:
      render_hit_slots(hit, lo, hi, sink);
      return;
  }
}

}  // namespace drumrender
