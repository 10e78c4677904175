// The envelopes are powers of 0.5 taken with the C library's pow. A compiler may
// rewrite pow(0.5, y) as exp2(-y) (clang does, at every optimisation level above
// -O0), and the two differ in the last bit at some arguments, where a value may
// then truncate to another integer. These tests hold the kick's values and every
// envelope gain to pow's bits over whole hits whose arguments include such places.
#include "synth/voice_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace drumrender {
namespace {

// Reached through volatile pointers, so that no compiler knows which functions
// they are and none can rewrite or fold the calls.
double (*volatile c_pow)(double, double) = std::pow;
double (*volatile c_exp2)(double) = std::exp2;
double (*volatile c_sin)(double) = std::sin;
double (*volatile c_atan)(double) = std::atan;

// Hit lengths over whose samples exp2(-y) and pow(0.5, y) disagree a few times for
// every voice (a hit of 100 ms and one of 250 ms).
constexpr int32_t kCounts[] = {4410, 11025};

// 0.5^((i * halvings) / count) from the C library, and whether exp2 gives other bits.
struct LibmGain {
  double pow_value;
  bool exp2_differs;
};

LibmGain libm_gain(double i, double halvings, double count) {
  const double y = (i * halvings) / count;
  const double g = c_pow(0.5, y);
  return {g, c_exp2(-y) != g};
}

// The kick's value y * A for the envelope g, with sin and atan from the C library.
double libm_kick(int64_t i, double g, double amplitude) {
  const double t = static_cast<double>(i);
  const double s = c_atan(c_sin((t * 314.1592653589793) / 44100.0) * 0.2);
  const double y = c_atan(g * ((3.183098861837907 * s) * 0.2));
  return y * amplitude;
}

// What a scan found: the values that were not pow's, the first of them (sample i of
// count, or count alone for i < 0), and how many of the values scanned are places
// where exp2 gives other bits.
struct Scan {
  int mismatches = 0;
  std::string first;
  int exp2_places = 0;

  void note(bool same, bool exp2_differs, int64_t i, int32_t count) {
    exp2_places += exp2_differs ? 1 : 0;
    if (same || mismatches++ > 0) return;
    first = (i < 0 ? "" : "i " + std::to_string(i) + " of ") + "count " + std::to_string(count);
  }
};

TEST(PowerOfOneHalf, KickValuesArePowsAtEverySample) {
  const double amplitude = tone_amplitude(1.0);
  Scan scan;
  for (int32_t count : kCounts) {
    for (int64_t i = 0; i < count; ++i) {
      const LibmGain g = libm_gain(static_cast<double>(i), 24, count);
      scan.note(kick_level(i, count, amplitude) == libm_kick(i, g.pow_value, amplitude), g.exp2_differs, i, count);
    }
  }
  ASSERT_GT(scan.exp2_places, 0) << "no sample scanned tells exp2 from pow: choose other counts";
  EXPECT_EQ(scan.mismatches, 0) << "first at " << scan.first;
}

TEST(PowerOfOneHalf, EnvelopeGainsArePowsAtEverySample) {
  struct Case {
    const char* gain;
    double (*compute)(int64_t, int32_t);
    double halvings;
  };
  const Case cases[] = {
      {"snare", snare_gain, 18},
      {"closed hat and open hat's release", fast_decay_gain, 24},
      {"open hat's decay", slow_decay_gain, 2.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    Scan scan;
    for (int32_t count : kCounts) {
      for (int64_t i = 0; i < count; ++i) {
        const LibmGain g = libm_gain(static_cast<double>(i), c.halvings, count);
        scan.note(c.compute(i, count) == g.pow_value, g.exp2_differs, i, count);
      }
    }
    ASSERT_GT(scan.exp2_places, 0) << "no sample scanned tells exp2 from pow: choose other counts";
    EXPECT_EQ(scan.mismatches, 0) << "first at " << scan.first;
  }
}

TEST(PowerOfOneHalf, ReleaseStartGainIsPowsForEveryCount) {
  constexpr int32_t kLastCount = 20000;  // hits up to about 450 ms
  Scan scan;
  for (int32_t count = 1; count <= kLastCount; ++count) {
    const LibmGain g = libm_gain(static_cast<double>(int64_t{count} - 1) * 0.9, 2.4, count);
    scan.note(release_start_gain(count) == g.pow_value, g.exp2_differs, -1, count);
  }
  ASSERT_GT(scan.exp2_places, 0) << "no count scanned tells exp2 from pow: scan further";
  EXPECT_EQ(scan.mismatches, 0) << "first at " << scan.first;
}

}  // namespace
}  // namespace drumrender
