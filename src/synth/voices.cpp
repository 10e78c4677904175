#include "synth/voices.h"

#include <algorithm>

#include "common/convert.h"
#include "mix/mix.h"
#include "synth/noise.h"
#include "synth/voice_levels.h"

namespace drumrender {

namespace {

// The indices lo <= i < hi of a run of samples at positions base + i
// (i = 0 .. length - 1) that fall inside the mix buffer; lo == hi when none do.
struct BufferSpan {
  int64_t lo;
  int64_t hi;
};

BufferSpan span_in_buffer(int64_t base, int64_t length) {
  const int64_t lo = std::clamp<int64_t>(-base, 0, length);
  const int64_t hi = std::clamp<int64_t>(int64_t{kMixSlots} - base, lo, length);
  return {lo, hi};
}

// One hi-hat phase: `length` sample steps at positions base + i, each drawing one
// noise value, with w = gain_of(i, k). The smoothing value starts at 0. Samples
// outside the buffer are passed over by jumping the noise, so the cost follows the
// part inside; the step just before the first one inside is still computed, since
// its x is the p that the first written value needs.
template <typename GainOf>
void hat_phase(int64_t base, int64_t length, double v, GainOf gain_of) {
  const BufferSpan span = span_in_buffer(base, length);
  if (span.lo == span.hi) {
    noise_skip(static_cast<uint64_t>(length));
    return;
  }
  int16_t p = 0;
  if (span.lo > 0) {
    noise_skip(static_cast<uint64_t>(span.lo - 1));
    p = hat_divided(gain_of(span.lo - 1, hat_noise(v, noise_value())));
  }
  for (int64_t i = span.lo; i < span.hi; ++i) {
    const int16_t x = hat_divided(gain_of(i, hat_noise(v, noise_value())));
    add_to_mix(base + i, x + p + p);
    p = x;
  }
  noise_skip(static_cast<uint64_t>(length - span.hi));
}

}  // namespace

// The kick draws no noise, so samples outside the buffer are simply not computed.
void synth_kick(int32_t start, int32_t count, double v) {
  if (count <= 0) return;
  const double a = tone_amplitude(v);
  const BufferSpan span = span_in_buffer(start, count);
  for (int64_t i = span.lo; i < span.hi; ++i) {
    add_to_mix(start + i, to_int32_saturating(kick_level(i, count, a)));
  }
}

void synth_snare(int32_t start, int32_t count, double v) {
  if (count <= 0) return;
  const double a = tone_amplitude(v);
  const BufferSpan span = span_in_buffer(start, count);
  noise_skip(static_cast<uint64_t>(span.lo));
  for (int64_t i = span.lo; i < span.hi; ++i) {
    const double n = noise_value();
    add_to_mix(start + i, to_int32_saturating(snare_level(i, count, a, n)));
  }
  noise_skip(static_cast<uint64_t>(count - span.hi));
}

void synth_closed_hat(int32_t start, int32_t count, double v) {
  if (count <= 0) return;
  hat_phase(start, count, v, [count](int64_t i, int32_t k) {
    return to_int32_saturating(fast_decay_gain(i, count) * k);
  });
}

// Decay at start + 0 .. start + D, then release at start + D .. start + count - 1:
// position start + D gets a value from each phase, so count + 1 values are drawn.
void synth_open_hat(int32_t start, int32_t count, double v) {
  if (count <= 0) return;
  const int64_t decay_last = open_hat_decay_last(count);
  hat_phase(start, decay_last + 1, v, [count](int64_t i, int32_t k) {
    return to_int32_saturating(slow_decay_gain(i, count) * k);
  });
  const double g1 = release_start_gain(count);
  hat_phase(start + decay_last, open_hat_release_length(count), v, [count, g1](int64_t i, int32_t k) {
    return to_int32_saturating((static_cast<double>(k) * g1) * fast_decay_gain(i, count));
  });
}

}  // namespace drumrender
