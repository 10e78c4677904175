#include "mix/scaled_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/convert.h"
#include "common/cpu.h"
#include "mix/mix.h"

namespace drumrender {

namespace {

// Below this magnitude a volume times any int16 value stays inside int32
// (32768 x 65536 = 2^31), so no product can saturate.
constexpr double kNonSaturatingVolume = 65536.0;

// The double loop of mix_scaled over slots that all lie inside the mix buffer, for a
// volume below kNonSaturatingVolume: every product fits int32, so the plain
// conversion truncates exactly as the saturating one would, and the 16-bit sum wraps
// as add_to_mix does. It serves volumes that are not single-precision values and is
// the reference the integer loops below are held to. Written so that the compiler
// vectorises it; on x86 also as an AVX2 clone chosen at load time (four products at
// once: the same IEEE conversions and products, so the same bits).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void mix_in_buffer_double(int16_t* __restrict slots, const int16_t* __restrict values, int64_t count, double volume) {
  for (int64_t i = 0; i < count; ++i) {
    const auto scaled = static_cast<int32_t>(static_cast<double>(values[i]) * volume);
    slots[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(slots[i]) + static_cast<uint16_t>(scaled)));
  }
}

// A single-precision volume v, 0 < |v| < 65536, is m x 2^-k exactly, with m an odd
// integer below 2^24 in magnitude. For a sample value s the product s x v is then
// exactly the integer s x m over 2^k, and its truncation toward zero is the sign
// times floor(|s| x |m| / 2^k): of that only the low 16 bits reach the mix.
// |s| x |m| is below 2^39, so from k = 39 on every product truncates to 0; for
// k <= 0 the volume is a whole number and the low 16 bits of s x v are those of s
// times v's low 16 bits.
enum class VolumeForm : uint8_t {
  kSilent,    // every product truncates to 0: volume 0 (either sign) or k >= 39
  kWhole,     // a whole-number volume: low 16 bits of s x whole
  kFraction,  // s x m / 2^k with 1 <= k <= 38
  kOther,     // not single precision (or too large, or not a number): the double loop
};

struct ScaledVolume {
  VolumeForm form;
  bool negative;   // m < 0
  uint16_t whole;  // kWhole: the volume's low 16 bits
  uint32_t m;      // kFraction: |m|, odd, below 2^24
  int32_t k;       // kFraction: 1 .. 38
};

constexpr int32_t kProductBits = 39;  // |s| x |m| <= 2^15 x (2^24 - 1)

ScaledVolume split_volume(double volume) {
  ScaledVolume v{VolumeForm::kOther, false, 0, 0, 0};
  // The range test also sends NaN to the double loop; inside it the cast to float is defined.
  if (!(std::fabs(volume) < kNonSaturatingVolume)) return v;
  if (static_cast<double>(static_cast<float>(volume)) != volume) return v;
  if (volume == 0.0) {
    v.form = VolumeForm::kSilent;
    return v;
  }
  int exponent = 0;
  const double fraction = std::frexp(volume, &exponent);  // volume = fraction x 2^exponent, 0.5 <= |fraction| < 1
  // A float has at most 24 significant bits, so this is an exact integer of 24 bits.
  auto m = static_cast<int64_t>(fraction * 16777216.0);
  int32_t k = 24 - exponent;
  while ((m & 1) == 0) {
    m /= 2;
    --k;
  }
  v.negative = m < 0;
  if (k <= 0) {
    // |m| x 2^-k is below 65536, so it fits 32 bits.
    v.form = VolumeForm::kWhole;
    v.whole = static_cast<uint16_t>(static_cast<uint64_t>(m) << -k);
    return v;
  }
  if (k >= kProductBits) {
    v.form = VolumeForm::kSilent;
    return v;
  }
  v.form = VolumeForm::kFraction;
  v.m = static_cast<uint32_t>(v.negative ? -m : m);
  v.k = k;
  return v;
}

// The low 16 bits of trunc(x times v) for a kFraction volume, one value at a time.
inline uint16_t fraction_low16(int16_t x, const ScaledVolume& v) {
  const uint32_t a = x < 0 ? 0U - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
  const auto r = static_cast<uint16_t>((uint64_t{a} * v.m) >> v.k);
  return (x < 0) != v.negative ? static_cast<uint16_t>(0U - r) : r;
}

inline void add_low16(int16_t& slot, uint16_t value) {
  slot = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(slot) + value));
}

void mix_whole_scalar(int16_t* slots, const int16_t* values, int64_t count, uint16_t whole) {
  for (int64_t i = 0; i < count; ++i) {
    add_low16(slots[i], static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(values[i])) * whole));
  }
}

void mix_fraction_scalar(int16_t* slots, const int16_t* values, int64_t count, const ScaledVolume& v) {
  for (int64_t i = 0; i < count; ++i) add_low16(slots[i], fraction_low16(values[i], v));
}

#if defined(__x86_64__) && defined(__GNUC__)
#define DRUMRENDER_MIX_SIMD 1

// The integer loops in 16-bit lanes: eight in SSE2 (every x86-64 has it), sixteen
// in AVX2 where the processor has it (chosen at run time). The product |s| x |m| is
// taken as three 16-bit limbs P0 + P1 x 2^16 + P2 x 2^32, with m = mh x 2^16 + ml:
// P0 and the carry-free part of P1 come from |s| x ml, the rest of P1 and P2 from
// |s| x mh (below 2^23). Its bits k .. k + 15 lie in two neighbouring limbs (or, from
// k = 32 on, in P2 alone): a right shift of the lower and a left shift of the upper
// by counts that the lanes share, where a count of 16 shifts in zeros (k = 16 takes
// P1 whole). Only the limbs the window touches are computed. The sign is applied as
// a two's complement negation where the signs of s and m differ.
enum class LimbWindow : uint8_t { kP0P1, kP1P2, kP2 };

LimbWindow limb_window(int32_t k) { return k < 16 ? LimbWindow::kP0P1 : k < 32 ? LimbWindow::kP1P2 : LimbWindow::kP2; }

// The two shift counts of k's window: right for its lower limb, left for its upper.
struct LimbShifts {
  int64_t lower_right, upper_left;
};

LimbShifts limb_shifts(int32_t k) {
  const int32_t right = k % 16;
  return {right, k >= 32 ? 16 : 16 - right};
}

void mix_whole_sse2(int16_t* slots, const int16_t* values, int64_t count, uint16_t whole) {
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(whole));
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    __m128i* out = reinterpret_cast<__m128i*>(slots + i);
    _mm_storeu_si128(out, _mm_add_epi16(_mm_loadu_si128(out), _mm_mullo_epi16(x, w)));
  }
  mix_whole_scalar(slots + i, values + i, count - i, whole);
}

template <LimbWindow kWindow>
void mix_fraction_sse2(int16_t* slots, const int16_t* values, int64_t count, const ScaledVolume& v) {
  const __m128i ml = _mm_set1_epi16(static_cast<int16_t>(v.m & 0xFFFFU));
  const __m128i mh = _mm_set1_epi16(static_cast<int16_t>(v.m >> 16));
  const __m128i m_sign = _mm_set1_epi16(v.negative ? -1 : 0);
  const __m128i bias = _mm_set1_epi16(INT16_MIN);
  const LimbShifts c = limb_shifts(v.k);
  const __m128i right = _mm_cvtsi64_si128(c.lower_right);
  const __m128i left = _mm_cvtsi64_si128(c.upper_left);
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i x_sign = _mm_srai_epi16(x, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, x_sign), x_sign);  // |x|, 32768 as 0x8000
    const __m128i sign = _mm_xor_si128(x_sign, m_sign);
    const __m128i low_high = _mm_mulhi_epu16(a, ml);
    const __m128i p1 = _mm_add_epi16(low_high, _mm_mullo_epi16(a, mh));
    __m128i r;
    if constexpr (kWindow == LimbWindow::kP0P1) {
      r = _mm_or_si128(_mm_srl_epi16(_mm_mullo_epi16(a, ml), right), _mm_sll_epi16(p1, left));
    } else {
      // Carry out of P1 where the sum wrapped below one of its terms (unsigned compare).
      const __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(low_high, bias), _mm_xor_si128(p1, bias));
      const __m128i p2 = _mm_sub_epi16(_mm_mulhi_epu16(a, mh), carry);
      if constexpr (kWindow == LimbWindow::kP1P2) {
        r = _mm_or_si128(_mm_srl_epi16(p1, right), _mm_sll_epi16(p2, left));
      } else {
        r = _mm_srl_epi16(p2, right);
      }
    }
    r = _mm_sub_epi16(_mm_xor_si128(r, sign), sign);
    __m128i* out = reinterpret_cast<__m128i*>(slots + i);
    _mm_storeu_si128(out, _mm_add_epi16(_mm_loadu_si128(out), r));
  }
  mix_fraction_scalar(slots + i, values + i, count - i, v);
}

#define DRUMRENDER_TARGET_MIX_AVX2 __attribute__((target("avx2")))

DRUMRENDER_TARGET_MIX_AVX2 void mix_whole_avx2(int16_t* slots, const int16_t* values, int64_t count,
                                                uint16_t whole) {
  const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(whole));
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    __m256i* out = reinterpret_cast<__m256i*>(slots + i);
    _mm256_storeu_si256(out, _mm256_add_epi16(_mm256_loadu_si256(out), _mm256_mullo_epi16(x, w)));
  }
  mix_whole_scalar(slots + i, values + i, count - i, whole);
}

// mix_fraction_sse2 with sixteen lanes: the same operations lane for lane.
template <LimbWindow kWindow>
DRUMRENDER_TARGET_MIX_AVX2 void mix_fraction_avx2(int16_t* slots, const int16_t* values, int64_t count,
                                                   const ScaledVolume& v) {
  const __m256i ml = _mm256_set1_epi16(static_cast<int16_t>(v.m & 0xFFFFU));
  const __m256i mh = _mm256_set1_epi16(static_cast<int16_t>(v.m >> 16));
  const __m256i m_sign = _mm256_set1_epi16(v.negative ? -1 : 0);
  const __m256i bias = _mm256_set1_epi16(INT16_MIN);
  const LimbShifts c = limb_shifts(v.k);
  const __m128i right = _mm_cvtsi64_si128(c.lower_right);
  const __m128i left = _mm_cvtsi64_si128(c.upper_left);
  int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    const __m256i x_sign = _mm256_srai_epi16(x, 15);
    const __m256i a = _mm256_sub_epi16(_mm256_xor_si256(x, x_sign), x_sign);
    const __m256i sign = _mm256_xor_si256(x_sign, m_sign);
    const __m256i low_high = _mm256_mulhi_epu16(a, ml);
    const __m256i p1 = _mm256_add_epi16(low_high, _mm256_mullo_epi16(a, mh));
    __m256i r;
    if constexpr (kWindow == LimbWindow::kP0P1) {
      r = _mm256_or_si256(_mm256_srl_epi16(_mm256_mullo_epi16(a, ml), right), _mm256_sll_epi16(p1, left));
    } else {
      const __m256i carry = _mm256_cmpgt_epi16(_mm256_xor_si256(low_high, bias), _mm256_xor_si256(p1, bias));
      const __m256i p2 = _mm256_sub_epi16(_mm256_mulhi_epu16(a, mh), carry);
      if constexpr (kWindow == LimbWindow::kP1P2) {
        r = _mm256_or_si256(_mm256_srl_epi16(p1, right), _mm256_sll_epi16(p2, left));
      } else {
        r = _mm256_srl_epi16(p2, right);
      }
    }
    r = _mm256_sub_epi16(_mm256_xor_si256(r, sign), sign);
    __m256i* out = reinterpret_cast<__m256i*>(slots + i);
    _mm256_storeu_si256(out, _mm256_add_epi16(_mm256_loadu_si256(out), r));
  }
  mix_fraction_scalar(slots + i, values + i, count - i, v);
}

// The fraction loop of loop (kSse2 or kAvx2) for v's limb window.
void mix_fraction_simd(MixLoop loop, int16_t* slots, const int16_t* values, int64_t count, const ScaledVolume& v) {
  const LimbWindow window = limb_window(v.k);
  if (loop == MixLoop::kAvx2) {
    if (window == LimbWindow::kP0P1) {
      mix_fraction_avx2<LimbWindow::kP0P1>(slots, values, count, v);
    } else if (window == LimbWindow::kP1P2) {
      mix_fraction_avx2<LimbWindow::kP1P2>(slots, values, count, v);
    } else {
      mix_fraction_avx2<LimbWindow::kP2>(slots, values, count, v);
    }
  } else if (window == LimbWindow::kP0P1) {
    mix_fraction_sse2<LimbWindow::kP0P1>(slots, values, count, v);
  } else if (window == LimbWindow::kP1P2) {
    mix_fraction_sse2<LimbWindow::kP1P2>(slots, values, count, v);
  } else {
    mix_fraction_sse2<LimbWindow::kP2>(slots, values, count, v);
  }
}

#endif

// The widest loop this build and processor run.
MixLoop widest_mix_loop() {
#if defined(DRUMRENDER_MIX_SIMD)
  return cpu_has_avx2() ? MixLoop::kAvx2 : MixLoop::kSse2;
#else
  return MixLoop::kInteger;
#endif
}

}  // namespace

bool mix_loop_available(MixLoop loop) {
  switch (loop) {
    case MixLoop::kDouble:
    case MixLoop::kInteger:
      return true;
#if defined(DRUMRENDER_MIX_SIMD)
    case MixLoop::kSse2:
      return true;
    case MixLoop::kAvx2:
      return cpu_has_avx2();
#else
    default:
      return false;
#endif
  }
  return false;
}

void mix_values_with(MixLoop loop, int16_t* slots, const int16_t* values, int64_t count, double volume) {
  if (count <= 0) return;
  const ScaledVolume v = split_volume(volume);
  if (loop == MixLoop::kDouble || v.form == VolumeForm::kOther || !mix_loop_available(loop)) {
    mix_in_buffer_double(slots, values, count, volume);
    return;
  }
  if (v.form == VolumeForm::kSilent) return;  // every product truncates to 0
  switch (loop) {
#if defined(DRUMRENDER_MIX_SIMD)
    case MixLoop::kAvx2:
      if (v.form == VolumeForm::kWhole) {
        mix_whole_avx2(slots, values, count, v.whole);
      } else {
        mix_fraction_simd(loop, slots, values, count, v);
      }
      return;
    case MixLoop::kSse2:
      if (v.form == VolumeForm::kWhole) {
        mix_whole_sse2(slots, values, count, v.whole);
      } else {
        mix_fraction_simd(loop, slots, values, count, v);
      }
      return;
#endif
    default:
      if (v.form == VolumeForm::kWhole) {
        mix_whole_scalar(slots, values, count, v.whole);
      } else {
        mix_fraction_scalar(slots, values, count, v);
      }
      return;
  }
}

namespace {

// The loop mix_scaled takes inside the buffer, decided once.
const MixLoop g_mix_loop = widest_mix_loop();

// The positions lo <= j < hi of a hit of count values at start, as value indices
// [first, last); first >= last when the hit reaches none of them.
struct ValueSpan {
  int64_t first;
  int64_t last;
};

ValueSpan values_within(int32_t start, int32_t count, int64_t lo, int64_t hi) {
  return {std::max<int64_t>(0, lo - start), std::min<int64_t>(count, hi - start)};
}

// Whether adding the 16-bit values that took slots from before[i] to after[i] left
// 16 bits at any i: a hit adds one value a slot, so that value is after - before
// read as int16, and the true sum before + value either fits or carried.
// (In 32-bit lanes with an OR of the differences, so that the loop vectorises.)
bool any_carry(const int16_t* __restrict before, const int16_t* __restrict after, int64_t n) {
  int32_t differs = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t old_value = before[i];
    const int32_t new_value = after[i];
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(new_value - old_value));
    differs |= (old_value + value) ^ new_value;
  }
  return differs != 0;
}

// Writes each page of slots [lo, hi) of the mix once (adding 0) before they are read:
// a fresh page of a mapped buffer read first is faulted in twice (the zero page, then
// its copy), written first once.
void touch_for_writing(int64_t lo, int64_t hi) {
  constexpr int64_t kPageSlots = static_cast<int64_t>(kMixPageBytes / sizeof(int16_t));
  for (int64_t i = lo; i < hi; i = (i / kPageSlots + 1) * kPageSlots) {
    __atomic_fetch_add(&mix_buffer[i], static_cast<int16_t>(0), __ATOMIC_RELAXED);
  }
}

// The watched work for the hit's slots in [lo, hi), all outside the window of wide
// sums and not in a replay: the 16-bit slots through the fast loops, a block at a
// time, and the block marked carried where a sum left 16 bits. The same slots and
// marks as watch_values, for a fraction of its work.
void watch_slots(MixWatch& watch, int32_t start, const int16_t* values, int32_t count, double volume, int64_t lo,
                 int64_t hi) {
  const ValueSpan span = values_within(start, count, lo, hi);
  int16_t before[kWatchBlockSlots];
  for (int64_t j = start + span.first; j < start + span.last;) {
    const int64_t block = j / kWatchBlockSlots;
    const int64_t end = std::min(start + span.last, (block + 1) * kWatchBlockSlots);
    const bool known = watch.carried == nullptr || watch.carried[block] != 0;
    touch_for_writing(j, end);
    if (!known) std::memcpy(before, mix_buffer + j, static_cast<size_t>(end - j) * sizeof(int16_t));
    mix_scaled_slots(mix_buffer, 0, start, values, count, volume, j, end);
    if (!known && any_carry(before, mix_buffer + j, end - j)) watch.carried[block] = 1;
    j = end;
  }
}

}  // namespace

int mix_scaled(int32_t start, const int16_t* values, int32_t count, double volume) {
  // A watched mix sees every value as add_to_mix would; a replay mixes only its window.
  if (mix_watch != nullptr) {
    MixWatch& watch = *mix_watch;
    int64_t lo = 0;
    int64_t hi = mix_capacity;
    watch_clip(&lo, &hi);
    // Below the window, in it (exact sums), above it; a replay renders only the window.
    const int64_t window_lo = std::clamp(watch.wide_lo, lo, hi);
    const int64_t window_hi = std::clamp(watch.wide_hi, window_lo, hi);
    if (!watch.replay) watch_slots(watch, start, values, count, volume, lo, window_lo);
    mix_scaled_wide_slots(watch.wide, watch.wide_lo, start, values, count, volume, window_lo, window_hi);
    if (!watch.replay) watch_slots(watch, start, values, count, volume, window_hi, hi);
    return 0;
  }
  mix_scaled_slots(mix_buffer, 0, start, values, count, volume, 0, mix_capacity);
  return 0;
}

int mix_scaled_reference(int32_t start, const int16_t* values, int32_t count, double volume) {
  mix_scaled_reference_slots(start, values, count, volume, 0, mix_capacity);
  return 0;
}

void mix_scaled_slots(int16_t* slots, int64_t first, int32_t start, const int16_t* values, int32_t count,
                      double volume, int64_t lo, int64_t hi) {
  // Only the values that land inside [lo, hi) are visited, so a hit far outside
  // the buffer costs nothing.
  const ValueSpan span = values_within(start, count, lo, hi);
  if (span.first >= span.last) return;
  int16_t* out = slots + (start + span.first - first);
  const int16_t* in = values + span.first;
  const int64_t n = span.last - span.first;
  if (std::fabs(volume) < kNonSaturatingVolume) {
    mix_values_with(g_mix_loop, out, in, n, volume);
    return;
  }
  // A volume that could saturate (or is not a number: the comparison above fails)
  // takes the reference conversion.
  for (int64_t i = 0; i < n; ++i) {
    const int16_t scaled = low16(to_int32_saturating(static_cast<double>(in[i]) * volume));
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(out[i]) + static_cast<uint16_t>(scaled)));
  }
}

void mix_scaled_wide_slots(int64_t* sums, int64_t first, int32_t start, const int16_t* values, int32_t count,
                           double volume, int64_t lo, int64_t hi) {
  const ValueSpan span = values_within(start, count, lo, hi);
  if (!(std::fabs(volume) < kNonSaturatingVolume)) {
    // A product that may saturate (or a volume that is not a number) takes the
    // reference conversion, value by value.
    for (int64_t i = span.first; i < span.last; ++i) {
      sums[start + i - first] += low16(to_int32_saturating(static_cast<double>(values[i]) * volume));
    }
    return;
  }
  // Each value's low 16 bits are what the fast loops add into a slot that holds 0;
  // they are made a block at a time and widened into the sums.
  constexpr int64_t kBlock = 1024;
  int16_t scaled[kBlock];
  for (int64_t i = span.first; i < span.last; i += kBlock) {
    const int64_t n = std::min(kBlock, span.last - i);
    std::memset(scaled, 0, sizeof(int16_t) * static_cast<size_t>(n));
    mix_values_with(g_mix_loop, scaled, values + i, n, volume);
    int64_t* out = sums + (start + i - first);  // inside sums: position start + i lies in [lo, hi)
    for (int64_t k = 0; k < n; ++k) out[k] += scaled[k];
  }
}

void mix_scaled_reference_slots(int32_t start, const int16_t* values, int32_t count, double volume, int64_t lo,
                                int64_t hi) {
  const ValueSpan span = values_within(start, count, lo, hi);
  for (int64_t i = span.first; i < span.last; ++i) {
    // A 16-bit value times a float-valued volume is exact in double.
    add_to_mix(start + i, low16(to_int32_saturating(static_cast<double>(values[i]) * volume)));
  }
}

}  // namespace drumrender
