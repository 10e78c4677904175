// Mix slots a hit reaches, and the two sinks through which a voice adds its values
// into slots: the mix buffer itself, or a caller's array standing for a run of mix
// positions (a stripe's scratch on a worker thread, or the buffer without the watch).
//
// A hit of count values from start reaches the slots [lo, hi) inside the buffer;
// positions outside 0 .. kMixSlots - 1 are never reached. A SlotSink writes only
// slots[slot - first] and trusts its caller to give positions inside its array.
// Sums wrap at 16 bits as add_to_mix does. Nothing here fails.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/convert.h"
#include "mix/mix.h"

namespace drumrender {

// The slots a hit writes inside the buffer, as [lo, hi); lo == hi when none.
struct SlotRange {
  int64_t lo;
  int64_t hi;
};

// The slots inside the buffer of a hit of count (<= 0: none) values from start.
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

}  // namespace drumrender
