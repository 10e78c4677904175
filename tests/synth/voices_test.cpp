#include "synth/voices.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "common/convert.h"
#include "driver/run.h"
#include "mix/mix.h"
#include "synth/noise.h"
#include "synth/voice_levels.h"

namespace drumrender {
namespace {

using Voice = void (*)(int32_t start, int32_t count, double v);

struct NamedVoice {
  const char* name;
  Voice render;
};

constexpr NamedVoice kVoices[] = {
    {"kick", synth_kick},
    {"snare", synth_snare},
    {"closed hat", synth_closed_hat},
    {"open hat", synth_open_hat},
};

// A state part-way into the sequence, so that no case leans on the first draws.
constexpr uint64_t kMidSequence = 0x1B185D5692ACE2BFULL;

// The state after 2,116,800,000 draws from process start, found once by stepping.
constexpr uint64_t kStateAfterTwoBillionSnare = 0x62CD67A16D8FDE00ULL;

class VoicesTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
};

std::vector<int16_t> slots(int64_t from, int64_t n) { return {mix_buffer + from, mix_buffer + from + n}; }

bool mix_is_silent() {
  for (int16_t slot : std::span(mix_buffer, mix_capacity)) {
    if (slot != 0) return false;
  }
  return true;
}

// The state `draws` steps after `from`: stepped one by one where that is quick,
// otherwise jumped (the jump is checked against stepping in the noise tests).
uint64_t advanced(uint64_t from, uint64_t draws) {
  const uint64_t saved = noise_state;
  noise_state = from;
  if (draws <= (1U << 24)) {
    for (uint64_t i = 0; i < draws; ++i) noise_next();
  } else {
    noise_skip(draws);
  }
  const uint64_t to = noise_state;
  noise_state = saved;
  return to;
}

TEST_F(VoicesTest, FirstHitsOfARunGiveTheWorkedSlots) {
  struct Case {
    const char* rule;
    Voice voice;
    int32_t start;
    int32_t count;
    int64_t first;  // first slot checked
    std::vector<int16_t> values;
  };
  const Case cases[] = {
      {"kick", synth_kick, 0, 4410, 0, {0, 92, 183, 274, 363, 453, 541, 629}},
      {"kick elsewhere", synth_kick, 22050, 4410, 22050, {0, 92, 183, 274, 363, 453, 541, 629}},
      {"kick of one sample adds 0", synth_kick, 7, 1, 7, {0}},
      {"snare", synth_snare, 0, 4410, 0, {-3145, -3014, -2387, -586, 1863, -1423, -1298, 3678}},
      {"snare of one sample", synth_snare, 1234, 1, 1234, {-3145}},
      {"snare's first value ignores count", synth_snare, 5, 441000, 5, {-3145}},
      {"closed hat", synth_closed_hat, 0, 4410, 0, {-10666, -31916, -29991, -20740, -1372, 2989, -19863, -3297}},
      {"closed hat of one sample", synth_closed_hat, 3, 1, 3, {-10666}},
      {"open hat", synth_open_hat, 0, 4410, 0, {-10666, -31952, -30123, -20892, -1370, 3008, -20225, -3332}},
      {"open hat, position written twice", synth_open_hat, 0, 4410, 3969, {1993}},
      {"open hat of 10", synth_open_hat, 0, 10, 0, {-10666, -30328, -24366, -14648, -1287, 2080, -8371, -1800, 3799, -3269}},
      {"open hat of 1", synth_open_hat, 0, 1, 0, {-21290}},
  };
  for (const Case& c : cases) {
    reset_process_state();
    c.voice(c.start, c.count, 1.0);
    EXPECT_EQ(slots(c.first, static_cast<int64_t>(c.values.size())), c.values) << c.rule;
  }
}

TEST_F(VoicesTest, ToneLevelsBeforeTruncationMatchTheWorkedValues) {
  const double a = tone_amplitude(1.0);
  EXPECT_NEAR(a, 101859.16, 0.005);
  const double kick[] = {0, 92.0405, 183.3828, 274.0257};
  const double snare[] = {-3145.8646, -3014.5696, -2387.8605, -586.1733};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(kick_level(i, 4410, a), kick[i], 5e-5) << i;
    EXPECT_NEAR(snare_level(i, 4410, a, noise_value()), snare[i], 5e-5) << i;
  }
}

TEST_F(VoicesTest, ClosedHatStepsMatchTheWorkedRows) {
  struct Row {
    double n;
    int32_t k;
    double gk;
    int32_t w;
    int16_t x;
    int32_t added;
  };
  const Row rows[] = {
      {-1.0, -32000, -32000.0, -32000, -10666, -10666},
      {-0.9960584221, -31873, -31752.9942, -31752, -10584, -31916},
      {-0.8334759939, -26671, -26470.5389, -26470, -8823, -29991},
      {-0.2934294302, -9389, -9283.3466, -9283, -3094, -20740},
  };
  int16_t p = 0;
  for (int i = 0; i < 4; ++i) {
    const Row& row = rows[i];
    const double n = noise_value();
    EXPECT_NEAR(n, row.n, 5e-11) << i;
    const int32_t k = hat_noise(1.0, n);
    EXPECT_EQ(k, row.k) << i;
    const double gk = fast_decay_gain(i, 4410) * k;
    EXPECT_NEAR(gk, row.gk, 5e-5) << i;
    const int32_t w = to_int32_saturating(gk);
    EXPECT_EQ(w, row.w) << i;
    const int16_t x = hat_divided(w);
    EXPECT_EQ(x, row.x) << i;
    EXPECT_EQ(x + p + p, row.added) << i;
    p = x;
  }
}

TEST_F(VoicesTest, OpenHatPhasesFollowTheIntegerRules) {
  struct Case {
    int32_t count;
    int64_t decay_samples;
    int64_t release_first;  // offset from start of the release's first sample
    int64_t release_samples;
  };
  const Case cases[] = {
      {1, 1, 0, 1}, {2, 2, 1, 1}, {10, 10, 9, 1}, {15, 14, 13, 2}, {100, 91, 90, 10}, {4410, 3970, 3969, 441},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_hat_decay_last(c.count) + 1, c.decay_samples) << c.count;
    EXPECT_EQ(open_hat_decay_last(c.count), c.release_first) << c.count;
    EXPECT_EQ(open_hat_release_length(c.count), c.release_samples) << c.count;
  }
  // The two phases meet on one position and together cover the hit, also where
  // 9 * count no longer fits 32 bits.
  std::vector<int32_t> counts = {238609295, 238609296, INT32_MAX - 1, INT32_MAX};
  for (int32_t c = 1; c <= 1000; ++c) counts.push_back(c);
  for (int32_t c : counts) {
    const int64_t d = open_hat_decay_last(c);
    EXPECT_TRUE(d * 10 <= int64_t{9} * c && int64_t{9} * c < (d + 1) * 10) << c;
    EXPECT_EQ(d + open_hat_release_length(c), c) << c;
  }
}

TEST_F(VoicesTest, OpenHatReleaseStartsAgainFromNoSmoothing) {
  // Count 10: slot 9 is -3083 from the decay plus -186 from the release's first step.
  for (int i = 0; i < 10; ++i) noise_value();
  const int32_t k = hat_noise(1.0, noise_value());
  EXPECT_EQ(k, -2153);
  const double w = (k * release_start_gain(10)) * fast_decay_gain(0, 10);
  EXPECT_NEAR(w, -559.5536, 5e-5);
  EXPECT_EQ(hat_divided(to_int32_saturating(w)), -186);

  // Count 1: the release's only step has g1 = g2 = 1 and adds x alone.
  reset_process_state();
  noise_value();
  EXPECT_EQ(hat_noise(1.0, noise_value()), -31873);
  EXPECT_EQ(release_start_gain(1), 1.0);
  EXPECT_EQ(fast_decay_gain(0, 1), 1.0);

  reset_process_state();
  synth_open_hat(0, 10, 1.0);
  EXPECT_EQ(mix_buffer[9], -3083 + -186);
}

TEST_F(VoicesTest, EachHitDrawsItsCountWhereverItStands) {
  struct Case {
    Voice voice;
    int32_t start;
    int32_t count;
    double v;
    uint64_t draws;
    bool silent;  // the mix stays all zero
  };
  const Case cases[] = {
      {synth_kick, 0, 4410, 1.0, 0, false},
      {synth_kick, -100000, 50000, 1.0, 0, true},
      {synth_snare, 0, 4410, 1.0, 4410, false},
      {synth_snare, 0, 4410, 0.0, 4410, true},
      {synth_snare, 0, 0, 1.0, 0, true},
      {synth_snare, 0, -5, 1.0, 0, true},
      {synth_snare, -100000, 50000, 1.0, 50000, true},
      {synth_snare, INT32_MAX, 1000, 1.0, 1000, true},
      {synth_snare, INT32_MIN, INT32_MAX, 1.0, INT32_MAX, true},
      {synth_snare, -3000000, 6000000, 1.0, 6000000, false},
      {synth_closed_hat, 0, 1, 1.0, 1, false},
      {synth_closed_hat, 0, 4410, 0.0, 4410, true},
      {synth_closed_hat, 0, INT32_MIN, 1.0, 0, true},
      {synth_closed_hat, 441000, 100, 1.0, 100, true},
      {synth_closed_hat, -3000000, 6000000, 1.0, 6000000, false},
      {synth_open_hat, 0, 1, 1.0, 2, false},
      {synth_open_hat, 0, 10, 1.0, 11, false},
      {synth_open_hat, 0, 4410, 0.0, 4411, true},
      {synth_open_hat, 0, 0, 1.0, 0, true},
      {synth_open_hat, 0, -1, 1.0, 0, true},
      {synth_open_hat, 441000, 100, 1.0, 101, true},
      {synth_open_hat, -1000000, 1000, 1.0, 1001, true},
      {synth_open_hat, 440990, 100, 1.0, 101, false},
      {synth_open_hat, -95, 100, 1.0, 101, false},
      {synth_open_hat, INT32_MAX, INT32_MAX, 1.0, uint64_t{INT32_MAX} + 1, true},
  };
  for (const Case& c : cases) {
    reset_process_state();
    noise_state = kMidSequence;
    c.voice(c.start, c.count, c.v);
    EXPECT_EQ(noise_state, advanced(kMidSequence, c.draws)) << c.start << " " << c.count << " v " << c.v;
    EXPECT_EQ(mix_is_silent(), c.silent) << c.start << " " << c.count << " v " << c.v;
  }
}

TEST_F(VoicesTest, LaterHitsContinueTheOneNoiseSequence) {
  // A closed hat of 3 as the first noise-drawing hit, then a kick (no draws): the
  // snare after them starts from draw 4.
  synth_closed_hat(0, 3, 1.0);
  synth_kick(100, 4410, 1.0);
  EXPECT_EQ(noise_state, 0x21280AA8544E593DULL);  // the state draw 3 leaves
  synth_snare(10000, 4410, 1.0);
  const std::vector<int16_t> after_hits = slots(10000, 4410);

  reset_process_state();
  for (int i = 0; i < 3; ++i) noise_next();
  synth_snare(10000, 4410, 1.0);
  EXPECT_EQ(slots(10000, 4410), after_hits);
  const double n4 = ((758674372 * 2.0) / 2147483647.0) - 1.0;  // draw 4
  EXPECT_EQ(mix_buffer[10000], low16(to_int32_saturating(snare_level(0, 4410, tone_amplitude(1.0), n4))));
}

TEST_F(VoicesTest, NegativeVolumesNegateEveryValue) {
  const double volumes[] = {1.0, 0.25, 1.02};
  for (const NamedVoice& voice : kVoices) {
    for (double v : volumes) {
      reset_process_state();
      voice.render(100, 4410, v);
      const std::vector<int16_t> up = slots(0, 4610);
      reset_process_state();
      voice.render(100, 4410, -v);
      const std::vector<int16_t> down = slots(0, 4610);
      for (size_t i = 0; i < up.size(); ++i) {
        ASSERT_EQ(down[i], -up[i]) << voice.name << " v " << v << " slot " << i;
      }
    }
  }
}

TEST_F(VoicesTest, HatValuesWrapBeforeTheDivision) {
  struct Case {
    int32_t w;
    int16_t x;
  };
  const Case cases[] = {{-32000, -10666}, {2, 0}, {-2, 0}, {48000, -5845}, {-48000, 5845}, {65536 + 3, 1}, {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(hat_divided(c.w), c.x) << c.w;
  EXPECT_EQ(hat_noise(1.5, 1.0), 48000);

  // v = 1.5 and the first draw (n = -1): k = -48000 reads as 17536, so x = 5845.
  synth_closed_hat(0, 4410, 1.5);
  EXPECT_EQ(mix_buffer[0], 5845);
  // Open hat of 1: the release's k = -47810 reads as 17726, x = 5908.
  reset_process_state();
  synth_open_hat(0, 1, 1.5);
  EXPECT_EQ(mix_buffer[0], 5845 + 5908);
}

// A hit partly or wholly outside the buffer writes exactly the part of the same
// hit rendered whole that lands inside, and leaves the noise where the whole hit does.
TEST_F(VoicesTest, OutOfBufferSamplesAreSkippedWithoutChangingAnyValue) {
  struct Case {
    Voice voice;
    int32_t count;
    int32_t start;
  };
  std::vector<Case> cases;
  const int32_t starts[] = {-1, -1000, -4409, -4410, kMixSlots - 1, kMixSlots - 1000, kMixSlots - 4409, kMixSlots};
  for (const NamedVoice& voice : kVoices) {
    for (int32_t start : starts) cases.push_back({voice.render, 4410, start});
  }
  // Open hat of 4410 (D = 3969): the first position inside just before, at and after
  // the shared position, and the buffer's end in the same places.
  const int32_t open_starts[] = {-3968, -3969, -3970, kMixSlots - 3969, kMixSlots - 3970, kMixSlots - 3971};
  for (int32_t start : open_starts) cases.push_back({synth_open_hat, 4410, start});
  cases.push_back({synth_open_hat, 10, -8});
  cases.push_back({synth_open_hat, 10, -9});
  cases.push_back({synth_open_hat, 10, kMixSlots - 9});

  for (const Case& c : cases) {
    mix_reset();
    noise_state = kMidSequence;
    c.voice(0, c.count, 1.0);
    const std::vector<int16_t> whole = slots(0, c.count);
    const uint64_t after_whole = noise_state;

    mix_reset();
    noise_state = kMidSequence;
    c.voice(c.start, c.count, 1.0);
    EXPECT_EQ(noise_state, after_whole) << c.start;
    int64_t wrong = 0;
    for (int64_t j = 0; j < kMixSlots; ++j) {
      const int64_t i = j - c.start;
      const int16_t expected = i >= 0 && i < c.count ? whole[static_cast<size_t>(i)] : 0;
      if (mix_buffer[j] != expected) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "count " << c.count << " start " << c.start;
  }
}

TEST_F(VoicesTest, HitsLongerThanTheBufferAgreeWhereverTheyStand) {
  constexpr int32_t kCount = kMixSlots + 9000;
  constexpr int32_t kShift = 1000;
  for (const NamedVoice& voice : kVoices) {
    mix_reset();
    noise_state = kMidSequence;
    voice.render(0, kCount, 1.0);
    const std::vector<int16_t> at_zero = slots(0, kMixSlots);
    const uint64_t after = noise_state;

    mix_reset();
    noise_state = kMidSequence;
    voice.render(-kShift, kCount, 1.0);
    EXPECT_EQ(noise_state, after) << voice.name;
    for (int64_t j = 0; j + kShift < kMixSlots; ++j) {
      ASSERT_EQ(mix_buffer[j], at_zero[static_cast<size_t>(j + kShift)]) << voice.name << " slot " << j;
    }
  }
}

TEST_F(VoicesTest, TwoBillionSampleSnareLeavesTheNoiseAsIfFullyDrawn) {
  // "s_sd0 0 48000000 1".
  synth_snare(0, 2116800000, 1.0);
  EXPECT_EQ(noise_state, kStateAfterTwoBillionSnare);
  EXPECT_EQ(mix_buffer[0], -3145);

  // A closed hat after it gets the draws that follow, worked out from the stepped state.
  const std::vector<int16_t> before = slots(0, 4410);
  synth_closed_hat(0, 4410, 1.0);
  std::vector<int16_t> hat(4410);
  for (size_t i = 0; i < hat.size(); ++i) hat[i] = static_cast<int16_t>(mix_buffer[i] - before[i]);
  EXPECT_EQ(std::vector<int16_t>(hat.begin(), hat.begin() + 6), (std::vector<int16_t>{218, 2725, 2956, 5575, 20336, 7127}));

  mix_reset();
  noise_state = kStateAfterTwoBillionSnare;
  synth_closed_hat(0, 4410, 1.0);
  EXPECT_EQ(slots(0, 4410), hat);
}

TEST_F(VoicesTest, HugeAndInfiniteVolumesSaturate) {
  // Every conversion saturates, so an infinite volume renders as the largest finite ones.
  const double same_as_huge[] = {INFINITY, FLT_MAX};
  for (const NamedVoice& voice : kVoices) {
    for (double sign : {1.0, -1.0}) {
      reset_process_state();
      voice.render(0, 4410, sign * 1e30);
      const std::vector<int16_t> huge = slots(0, 4410);
      const uint64_t after = noise_state;
      for (double v : same_as_huge) {
        reset_process_state();
        voice.render(0, 4410, sign * v);
        EXPECT_EQ(slots(0, 4410), huge) << voice.name << " v " << sign * v;
        EXPECT_EQ(noise_state, after) << voice.name;
      }
    }
    // Not a number converts to 0 everywhere, and the noise is still drawn.
    reset_process_state();
    voice.render(0, 4410, NAN);
    EXPECT_TRUE(mix_is_silent()) << voice.name;
    // Past the 32-bit range of k and of y * A, but finite.
    voice.render(0, 4410, 1e6);
  }
  reset_process_state();
  synth_kick(0, 4410, INFINITY);
  EXPECT_EQ(mix_buffer[0], 0);   // y = 0: inf * 0 is not a number, which gives 0
  EXPECT_EQ(mix_buffer[1], -1);  // INT32_MAX keeps its low 16 bits
  reset_process_state();
  synth_closed_hat(0, 4410, INFINITY);
  EXPECT_EQ(mix_buffer[0], 0);   // k = INT32_MIN, whose low 16 bits are 0
}

}  // namespace
}  // namespace drumrender
