// The bar and beat of a MIDI file as sample indices, through its time signatures
// and tempo map, from the clock that read_midi hands back.
#include <gtest/gtest.h>

#include <string>

#include "import/import_fixture.h"
#include "import/midi.h"
#include "import/midi_clock.h"
#include "import/midi_fixture.h"

namespace drumtest {
namespace {

drumrender::MidiClock clock_of(const std::string& file) {
  MemoryStream err;
  drumrender::Groove groove;
  drumrender::MidiClock clock;
  EXPECT_EQ(drumrender::read_midi(reinterpret_cast<const uint8_t*>(file.data()), file.size(), {}, {"t.mid", err.stream},
                                  &groove, &clock),
            0)
      << err.text();
  return clock;
}

TEST(MidiClock, BarAndBeatToSample) {
  if (!drumrender::midi_supported()) GTEST_SKIP() << "built without libsmf";
  // 96 ticks a quarter: bar 1 in 4/4 at 120 BPM (22050 samples a beat); from bar 2 a
  // quarter lasts 0.25 s (11025); a change to 3/4 at bar 2's second beat cuts bar 2
  // to one beat, and bar 3 starts there, at 99225.
  const drumrender::MidiClock song = clock_of(
      header(0, 1, 96) +
      track(time_signature(0, 4, 2) + ev(0, {0x99, 36, 127}) + tempo(384, 250000) + time_signature(96, 3, 2) + end_of_track()));
  // 25 frames of 40 ticks: ticks are real time, a quarter lasts 0.25 s as the tempo at
  // tick 0 says; 6/8: a beat of 0.125 s (5512.5 samples).
  const drumrender::MidiClock smpte = clock_of(
      header(0, 1, 0xE728) + track(tempo(0, 250000) + time_signature(0, 6, 3) + ev(0, {0x99, 36, 127}) + end_of_track()));
  // One tick a quarter (0.5 s) in 4/16: a bar is one tick, a beat a quarter of one.
  const drumrender::MidiClock coarse =
      clock_of(header(0, 1, 1) + track(time_signature(0, 4, 4) + ev(0, {0x99, 36, 127}) + end_of_track()));
  struct Case {
    const char* rule;
    const drumrender::MidiClock& clock;
    int64_t bar;
    int beat;
    int64_t sample;   // -1: no such position
  };
  const Case cases[] = {
      {"the start", song, 1, 1, 0},
      {"the last beat of a bar", song, 1, 4, 66150},
      {"a beat past the signature", song, 1, 5, -1},
      {"under the new tempo", song, 2, 1, 88200},
      {"a beat past a change that cuts the bar", song, 2, 2, -1},
      {"the first bar of a change", song, 3, 1, 99225},
      {"3/4 from there", song, 3, 3, 121275},
      {"a fourth beat in 3/4", song, 3, 4, -1},
      {"bars past the last event keep the last signature", song, 10, 1, 99225 + 7 * 33075},
      {"no bar 0", song, 0, 1, -1},
      {"no beat 0", song, 1, 0, -1},
      {"too far", song, int64_t{1} << 50, 1, -1},
      {"SMPTE", smpte, 2, 2, 38587},
      {"a beat inside a tick", coarse, 2, 2, 22050 + 5512},
  };
  for (const Case& c : cases) {
    int64_t sample = -1;
    const int status = drumrender::bar_beat_to_sample(c.clock, c.bar, c.beat, &sample);
    EXPECT_EQ(status, c.sample < 0 ? -1 : 0) << c.rule;
    if (c.sample >= 0) {
      EXPECT_EQ(sample, c.sample) << c.rule;
    }
  }
}

}  // namespace
}  // namespace drumtest
