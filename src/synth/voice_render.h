// Renders any range of slots of one synthesized hit into a sink, from the noise
// state the hit starts at, with or without its per-count table. The voices, the
// batch renderer and the tests share these loops, so a hit cut into pieces on
// several threads computes each value exactly as the whole hit does.
//
// A hit adds the values of its samples at positions start + i; render_hit_slots
// adds only those at positions lo <= j < hi (0 <= lo <= hi <= mix_capacity) and draws
// its noise from a copy of hit.noise, never from the process-wide state. A hi-hat
// piece that starts after its phase's first sample recomputes the sample before
// the piece, whose x is the smoothing value the piece starts from. A Sink has
// `void add(int64_t slot, int32_t value)`. Nothing here fails.
//
// The hi-hats run through a blocked loop: the draws, gains and divisions of a block
// in vector lanes (hat_block.h), then the smoothing and the adds of the block.
// render_hit_slots_reference keeps the plain per-sample loops; the tests hold the
// blocked loops to their bits. The snare skips the samples of its quiet tail, which
// add 0 (snare_quiet_gain); its reference computes every one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/convert.h"
#include "mix/mix.h"
#include "mix/slot_sinks.h"
#include "synth/hat_block.h"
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

// Adds x[j + 1] + x[j] + x[j] at positions pos + j, for j < m (x[0] is the
// smoothing value before the first).
template <typename Sink>
inline void hat_add_smoothed(Sink& sink, int64_t pos, const int16_t* x, int64_t m) {
  for (int64_t j = 0; j < m; ++j) sink.add(pos + j, x[j + 1] + x[j] + x[j]);
}

// The same into a SlotSink, a vector at a time.
inline void hat_add_smoothed(SlotSink& sink, int64_t pos, const int16_t* x, int64_t m) {
  hat_add_smoothed_slots(sink.slots + (pos - sink.first), x, m);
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
    hat_block(kRelease, state, g, m, scale, g1, in_range, x + 1);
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
    case VoiceKind::kNone:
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
