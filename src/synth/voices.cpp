/*
 * Renders one synthesized drum hit into the mix. The named voices only pick a kind; synth_hit
 * clips the hit to slots, builds its data and renders through a sink that suits the current
 * mix_watch. Successive hits share one noise state, so each hit moves it on by its full draw
 * count, even when no slot is written.
 */
#include "synth/voices.h"

#include "synth/noise.h"
#include "synth/voice_render.h"
#include "synth/voice_tables.h"

namespace drumrender {

void synth_hit(VoiceKind kind, int32_t start, int32_t count, double v) {
  if (count <= 0) return;
  const SlotRange in = hit_slots(start, count);
  if (in.lo < in.hi) {
    const SynthHit hit{kind, start, count, v, noise_state, voice_table(kind, count)};
    if (mix_watch != nullptr) {
      // A watched mix sees every value as add_to_mix does; a replay renders only its window.
      int64_t lo = in.lo;
      int64_t hi = in.hi;
      watch_clip(&lo, &hi);
      if (lo >= mix_watch->wide_lo && hi <= mix_watch->wide_hi) {
        WideSink sink{mix_watch->wide, mix_watch->wide_lo};
        render_hit_slots(hit, lo, hi, sink);
      } else {
        WatchSink sink{mix_watch};
        render_hit_slots(hit, lo, hi, sink);
      }
    } else {
      SlotSink sink{mix_buffer, 0};  // what add_to_mix does, inline
      render_hit_slots(hit, in.lo, in.hi, sink);
    }
  }
  // Comes after the render, because the hit is built from noise_state as it stood before its own
  // draws.
  noise_skip(hit_draws(kind, count));
}

void synth_kick(int32_t start, int32_t count, double v) { synth_hit(VoiceKind::kKick, start, count, v); }

void synth_snare(int32_t start, int32_t count, double v) { synth_hit(VoiceKind::kSnare, start, count, v); }

void synth_closed_hat(int32_t start, int32_t count, double v) { synth_hit(VoiceKind::kClosedHat, start, count, v); }

void synth_open_hat(int32_t start, int32_t count, double v) { synth_hit(VoiceKind::kOpenHat, start, count, v); }

}  // namespace drumrender
