#include "synth/hat_block.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/convert.h"
#include "common/cpu.h"
#include "mix/slot_sinks.h"
#include "synth/voice_levels.h"

namespace drumrender {

namespace {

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

// hat_block in SSE2 lanes (the scalar loop alone where they are not built).
// kInRange: every k and w is known to lie inside the int32 range, so no lane needs
// saturating. Eight draws at a time come from eight LCG lanes that each jump from
// the same state, so the serial multiply chain is an eighth as long.
template <bool kRelease, bool kInRange>
void hat_block_sse2(uint64_t& state, const double* g, int64_t m, double scale, double g1, int16_t* x) {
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
#endif

// hat_block for one kind of phase, through the widest lanes in use.
template <bool kRelease>
void hat_block_of(uint64_t& state, const double* g, int64_t m, double scale, double g1, bool in_range, int16_t* x) {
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
    hat_block_sse2<kRelease, true>(state, g, m, scale, g1, x);
  } else {
    hat_block_sse2<kRelease, false>(state, g, m, scale, g1, x);
  }
}

}  // namespace

#if defined(DRUMRENDER_HAT_AVX2)
bool hat_use_avx2 = cpu_has_avx2();
#else
bool hat_use_avx2 = false;
#endif

void hat_block(bool release, uint64_t& state, const double* g, int64_t m, double scale, double g1, bool in_range,
               int16_t* x) {
  if (release) {
    hat_block_of<true>(state, g, m, scale, g1, in_range, x);
  } else {
    hat_block_of<false>(state, g, m, scale, g1, in_range, x);
  }
}

void hat_add_smoothed_slots(int16_t* slots, const int16_t* x, int64_t m) {
  int64_t j = 0;
#if defined(DRUMRENDER_HAT_SSE2)
  for (; j + 8 <= m; j += 8) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j + 1));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j));
    const __m128i value = _mm_add_epi16(cur, _mm_add_epi16(prev, prev));
    __m128i* slot = reinterpret_cast<__m128i*>(slots + j);
    _mm_storeu_si128(slot, _mm_add_epi16(_mm_loadu_si128(slot), value));
  }
#endif
  SlotSink sink{slots, 0};
  for (; j < m; ++j) sink.add(j, x[j + 1] + x[j] + x[j]);
}

bool hat_lanes_available(HatLanes lanes) {
#if defined(DRUMRENDER_HAT_AVX2)
  if (lanes == HatLanes::kAvx2) return cpu_has_avx2();
#endif
#if defined(DRUMRENDER_HAT_SSE2)
  if (lanes == HatLanes::kSse2) return true;
#endif
  return false;
}

#if defined(DRUMRENDER_HAT_AVX2)
namespace {

DRUMRENDER_TARGET_AVX2 void saturate_x4(const double* in, int32_t* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), to_int32_saturating_x4(_mm256_loadu_pd(in)));
}

DRUMRENDER_TARGET_AVX2 void truncate_in_range_x4(const double* in, double* out) {
  _mm256_storeu_pd(out, hat_noise_x4<true>(_mm256_loadu_pd(in)));
}

DRUMRENDER_TARGET_AVX2 void step_and_draw_x4(const uint64_t* s, NoiseJump jump, uint64_t* next, double* doubled) {
  const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  _mm256_storeu_pd(doubled, noise_draws_doubled_x4(lanes));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(next), noise_step_x4(lanes, noise_step_constants_x4(jump)));
}

DRUMRENDER_TARGET_AVX2 void divide_x8_avx2(const int32_t* w, int16_t* x) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(x), hat_divided_x8_ssse3(a, b));
}

}  // namespace
#endif

bool hat_lanes_saturate(HatLanes lanes, const double* in, int32_t* out) {
  if (!hat_lanes_available(lanes)) return false;
#if defined(DRUMRENDER_HAT_AVX2)
  if (lanes == HatLanes::kAvx2) {
    saturate_x4(in, out);
    return true;
  }
#endif
#if defined(DRUMRENDER_HAT_SSE2)
  int32_t four[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(four), to_int32_saturating_x2(_mm_loadu_pd(in)));
  out[0] = four[0];
  out[1] = four[1];
  return true;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

bool hat_lanes_truncate_in_range(const double* in, double* out) {
#if defined(DRUMRENDER_HAT_AVX2)
  if (!hat_lanes_available(HatLanes::kAvx2)) return false;
  truncate_in_range_x4(in, out);
  return true;
#else
  (void)in;
  (void)out;
  return false;
#endif
}

bool hat_lanes_draws(uint64_t a, uint64_t b, int32_t* out) {
#if defined(DRUMRENDER_HAT_SSE2)
  int32_t four[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(four), noise_bits_x2(a, b));
  out[0] = four[0];
  out[1] = four[1];
  return true;
#else
  (void)a;
  (void)b;
  (void)out;
  return false;
#endif
}

bool hat_lanes_step_and_draw(const uint64_t* s, NoiseJump jump, uint64_t* next, double* doubled) {
#if defined(DRUMRENDER_HAT_AVX2)
  if (!hat_lanes_available(HatLanes::kAvx2)) return false;
  step_and_draw_x4(s, jump, next, doubled);
  return true;
#else
  (void)s;
  (void)jump;
  (void)next;
  (void)doubled;
  return false;
#endif
}

bool hat_lanes_divide(HatLanes lanes, const int32_t* w, int16_t* x) {
  if (!hat_lanes_available(lanes)) return false;
#if defined(DRUMRENDER_HAT_AVX2)
  if (lanes == HatLanes::kAvx2) {
    divide_x8_avx2(w, x);
    return true;
  }
#endif
#if defined(DRUMRENDER_HAT_SSE2)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(x), hat_divided_x8(a, b));
  return true;
#else
  (void)w;
  (void)x;
  return false;
#endif
}

}  // namespace drumrender
