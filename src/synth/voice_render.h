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
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/convert.h"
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
// `state`, with w = gain_of(i, k); the smoothing value starts at 0.
template <typename Sink, typename GainOf>
void hat_phase(Sink& sink, uint64_t state, int64_t base, int64_t length, double v, int64_t lo, int64_t hi,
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

template <typename Sink>
void snare(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const double a = tone_amplitude(h.v);
  const IndexSpan span = span_within(h.start, h.count, lo, hi);
  if (span.a == span.b) return;
  uint64_t state = noise_advanced(h.noise, static_cast<uint64_t>(span.a));
  if (h.table != nullptr) {
    const double* g = h.table->values;
    for (int64_t i = span.a; i < span.b; ++i) {
      const double n = noise_value_from(state);
      sink.add(h.start + i, to_int32_saturating(snare_level_with_gain(i, a, n, g[i])));
    }
  } else {
    for (int64_t i = span.a; i < span.b; ++i) {
      const double n = noise_value_from(state);
      sink.add(h.start + i, to_int32_saturating(snare_level(i, h.count, a, n)));
    }
  }
}

template <typename Sink>
void closed_hat(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const int32_t count = h.count;
  if (h.table != nullptr) {
    const double* g = h.table->values;
    hat_phase(sink, h.noise, h.start, count, h.v, lo, hi,
              [g](int64_t i, int32_t k) { return to_int32_saturating(g[i] * k); });
  } else {
    hat_phase(sink, h.noise, h.start, count, h.v, lo, hi,
              [count](int64_t i, int32_t k) { return to_int32_saturating(fast_decay_gain(i, count) * k); });
  }
}

// Decay at start + 0 .. start + D, then release at start + D .. start + count - 1:
// position start + D gets a value from each phase; the release's draws follow the
// decay's D + 1.
template <typename Sink>
void open_hat(Sink& sink, const SynthHit& h, int64_t lo, int64_t hi) {
  const int32_t count = h.count;
  const int64_t last = open_hat_decay_last(count);
  const int64_t release = open_hat_release_length(count);
  const int64_t release_base = int64_t{h.start} + last;
  const IndexSpan release_span = span_within(release_base, release, lo, hi);
  if (h.table != nullptr) {
    const double* decay_g = h.table->values;
    const double* release_g = h.table->values + last + 1;
    const double g1 = h.table->release_start;
    hat_phase(sink, h.noise, h.start, last + 1, h.v, lo, hi,
              [decay_g](int64_t i, int32_t k) { return to_int32_saturating(decay_g[i] * k); });
    if (release_span.a == release_span.b) return;
    hat_phase(sink, noise_advanced(h.noise, static_cast<uint64_t>(last + 1)), release_base, release, h.v, lo, hi,
              [g1, release_g](int64_t i, int32_t k) {
                return to_int32_saturating((static_cast<double>(k) * g1) * release_g[i]);
              });
  } else {
    hat_phase(sink, h.noise, h.start, last + 1, h.v, lo, hi,
              [count](int64_t i, int32_t k) { return to_int32_saturating(slow_decay_gain(i, count) * k); });
    if (release_span.a == release_span.b) return;
    const double g1 = release_start_gain(count);
    hat_phase(sink, noise_advanced(h.noise, static_cast<uint64_t>(last + 1)), release_base, release, h.v, lo, hi,
              [count, g1](int64_t i, int32_t k) {
                return to_int32_saturating((static_cast<double>(k) * g1) * fast_decay_gain(i, count));
              });
  }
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

}  // namespace drumrender
