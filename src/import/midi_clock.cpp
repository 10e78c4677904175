#include "import/midi_clock.h"

#include <algorithm>

#include "mix/mix.h"

namespace drumrender {

namespace {

__extension__ typedef __int128 Wide;

constexpr uint32_t kDefaultTempo = 500000;   // 120 BPM until a tempo change says otherwise
constexpr int kDefaultBeats = 4;             // 4/4 until a time signature says otherwise
constexpr int kDefaultBeatPower = 2;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kSmpteQuarterScale = 100000000;   // 10^6 us a second x 100 (rates in hundredths)
constexpr int kBeatShift = 8;   // a beat of 1 / 2^p note is 2^(8 - p) 256th notes

// SMPTE ticks a second, times 100 (29 frames stands for 29.97 drop frame).
Wide smpte_rate(const MidiClock& clock) {
  const Wide frames = clock.frames_per_second == 29 ? Wide{2997} : Wide{clock.frames_per_second} * 100;
  return frames * clock.ticks_per_frame;
}

// Bars and beats can end inside a tick (a 64th note at one tick a quarter; the
// quarter of an SMPTE file is its tempo x rate / 10^8 ticks). Positions are kept
// on a grid of units_per_tick units a tick, on which a 256th note is a whole
// number of units (units_of_256th), and so is every beat and bar line: with a tick
// division a quarter is ppqn ticks, 64 ppqn units, and a 256th note ppqn units.
Wide units_per_tick(const MidiClock& clock) {
  return clock.ppqn != 0 ? Wide{64} : Wide{64} * kSmpteQuarterScale;
}

Wide units_of_256th(const MidiClock& clock) {
  if (clock.ppqn != 0) return clock.ppqn;
  return Wide{clock.tempo.front().us_per_quarter} * smpte_rate(clock);
}

Wide beat_units(const MidiClock& clock, const MidiMeter& meter) {
  return units_of_256th(clock) << (kBeatShift - meter.beat_power);
}

Wide bar_units(const MidiClock& clock, const MidiMeter& meter) { return beat_units(clock, meter) * meter.beats; }

// The sample index of grid position u (at most kMaxClockTicks ticks).
int64_t units_to_sample(const MidiClock& clock, Wide u) {
  const Wide per_tick = units_per_tick(clock);
  if (clock.ppqn == 0) return static_cast<int64_t>(u * (Wide{kSampleRate} * 100) / (smpte_rate(clock) * per_tick));
  // With a tick division, the time in microseconds times the division is the sum
  // over the tempo segments of ticks x microseconds per quarter.
  auto after = std::upper_bound(clock.tempo.begin(), clock.tempo.end(), u,
                                [&](Wide at, const MidiTempo& c) { return at < Wide{c.tick} * per_tick; });
  const MidiTempo& in = *(after - 1);   // tempo[0].tick is 0
  const Wide sum = Wide{in.before} * per_tick + (u - Wide{in.tick} * per_tick) * in.us_per_quarter;
  return static_cast<int64_t>(sum * kSampleRate / (Wide{clock.ppqn} * kMicrosecondsPerSecond * per_tick));
}

// The last of the changes (sorted by tick) at or before tick.
template <typename Change>
const Change& in_force(const std::vector<Change>& changes, int64_t tick) {
  auto after = std::upper_bound(changes.begin(), changes.end(), tick,
                                [](int64_t t, const Change& c) { return t < c.tick; });
  return *(after - 1);   // changes[0].tick is 0
}

// Sorts changes by tick (the file's order kept at one tick), keeps the last at each
// tick, and starts them with `first` at tick 0 when none is there.
template <typename Change>
void order_changes(std::vector<Change>* changes, const Change& first) {
  std::stable_sort(changes->begin(), changes->end(), [](const Change& a, const Change& b) { return a.tick < b.tick; });
  std::vector<Change> kept;
  kept.reserve(changes->size() + 1);
  if (changes->empty() || changes->front().tick > 0) kept.push_back(first);
  for (const Change& change : *changes) {
    if (!kept.empty() && kept.back().tick == change.tick) {
      kept.back() = change;
    } else {
      kept.push_back(change);
    }
  }
  *changes = std::move(kept);
}

}  // namespace

void make_midi_clock(const SmfLayout& layout, int tracks, MidiClock* clock) {
  *clock = MidiClock{};
  clock->ppqn = layout.ppqn;
  clock->frames_per_second = layout.frames_per_second;
  clock->ticks_per_frame = layout.ticks_per_frame;
  for (const SmfTempo& t : layout.tempo) {
    if (t.track <= tracks) clock->tempo.push_back({t.tick, t.us_per_quarter, 0});
  }
  for (const SmfMeter& m : layout.meters) {
    if (m.track <= tracks) clock->meters.push_back({m.tick, m.beats, m.beat_power, 0});
  }
  order_changes(&clock->tempo, MidiTempo{0, kDefaultTempo, 0});
  order_changes(&clock->meters, MidiMeter{0, kDefaultBeats, kDefaultBeatPower, 0});
  for (size_t i = 1; i < clock->tempo.size(); ++i) {
    const MidiTempo& last = clock->tempo[i - 1];
    clock->tempo[i].before = last.before + (clock->tempo[i].tick - last.tick) * int64_t{last.us_per_quarter};
  }
  // Each bar a time signature begins, a last one cut short included, counts.
  const Wide per_tick = units_per_tick(*clock);
  clock->meters[0].first_bar = 1;
  for (size_t i = 1; i < clock->meters.size(); ++i) {
    const MidiMeter& last = clock->meters[i - 1];
    const Wide span = Wide{clock->meters[i].tick - last.tick} * per_tick;
    const Wide bar = bar_units(*clock, last);
    clock->meters[i].first_bar = last.first_bar + static_cast<int64_t>((span + bar - 1) / bar);
  }
}

int64_t tick_to_sample(const MidiClock& clock, int64_t tick) {
  return units_to_sample(clock, Wide{tick} * units_per_tick(clock));
}

int64_t bar_end_sample(const MidiClock& clock, int64_t tick) {
  const Wide per_tick = units_per_tick(clock);
  const MidiMeter& meter = in_force(clock.meters, tick);
  const Wide start = Wide{meter.tick} * per_tick;
  const Wide bar = bar_units(clock, meter);
  Wide end = start + ((Wide{tick} * per_tick - start) / bar + 1) * bar;
  if (&meter != &clock.meters.back()) end = std::min(end, Wide{(&meter + 1)->tick} * per_tick);
  return units_to_sample(clock, end);
}

int bar_beat_to_sample(const MidiClock& clock, int64_t bar, int beat, int64_t* sample) {
  if (bar < 1 || beat < 1) return -1;
  auto after = std::upper_bound(clock.meters.begin(), clock.meters.end(), bar,
                                [](int64_t b, const MidiMeter& m) { return b < m.first_bar; });
  const MidiMeter& meter = *(after - 1);   // meters[0].first_bar is 1
  if (beat > meter.beats) return -1;
  const Wide per_tick = units_per_tick(clock);
  // (bar - first_bar) < 2^63 and a bar is < 2^60 units: the product fits.
  const Wide u = Wide{meter.tick} * per_tick + Wide{bar - meter.first_bar} * bar_units(clock, meter) +
                 Wide{beat - 1} * beat_units(clock, meter);
  if (after != clock.meters.end() && u >= Wide{after->tick} * per_tick) return -1;
  if (u > Wide{kMaxClockTicks} * per_tick) return -1;
  *sample = units_to_sample(clock, u);
  return 0;
}

}  // namespace drumrender
