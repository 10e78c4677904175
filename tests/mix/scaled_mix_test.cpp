// The scaled mixing of a sample's values: truncation, wrap-around, the buffer's
// edges, and the fast loops held to the reference bit for bit.
#include "mix/scaled_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/convert.h"
#include "mix/mix.h"
#include "mix/mix_differences.h"

namespace drumtest {
namespace {

using drumrender::kMixSlots;
using drumrender::mix_buffer;

struct MixCase {
  const char* rule;
  int32_t start;
  std::vector<int16_t> values;
  double volume;
  int16_t before;  // what slot `start` holds before the hit (when inside the buffer)
  std::vector<std::pair<int64_t, int16_t>> after;  // every nonzero slot afterwards
};

class MixScaledTest : public ::testing::Test {
 protected:
  void SetUp() override { drumrender::mix_reset(); }
};

TEST_F(MixScaledTest, ScalesTruncatesWrapsAndStaysInsideTheBuffer) {
  const double nan = std::nan("");
  const MixCase cases[] = {
      {"truncation toward zero", 100, {-3, 3}, 0.5, 0, {{100, -1}, {101, 1}}},
      {"60000 keeps its low 16 bits", 100, {30000}, 2.0, 0, {{100, -5536}}},
      {"sums wrap", 100, {10000}, 1.0, 30000, {{100, -25536}}},
      {"volume 0 adds nothing", 100, {1000, -1000}, 0.0, 0, {}},
      {"negative volume inverts", 100, {100, -32768}, -1.0, 0, {{100, -100}, {101, -32768}}},
      {"float volume exact in double", 100, {1000}, static_cast<double>(0.1f), 0, {{100, 100}}},
      {"products past 32 bits saturate", 100, {3, -3}, 1e10, 0, {{100, -1}}},
      {"not a number adds 0", 100, {3}, nan, 0, {}},
      {"negative start drops the part before slot 0", -2, {1, 2, 3, 4}, 1.0, 0, {{0, 3}, {1, 4}}},
      {"the part past the last slot is dropped", kMixSlots - 2, {1, 2, 3, 4}, 1.0, 0,
       {{kMixSlots - 2, 1}, {kMixSlots - 1, 2}}},
      {"start at the end of the buffer", kMixSlots, {1, 2}, 1.0, 0, {}},
      {"start at the largest index", INT32_MAX, {1, 2}, 1.0, 0, {}},
      {"start at the smallest index", INT32_MIN, {1, 2}, 1.0, 0, {}},
  };
  for (const MixCase& c : cases) {
    SCOPED_TRACE(c.rule);
    drumrender::mix_reset();
    if (c.start >= 0 && c.start < kMixSlots) mix_buffer[c.start] = c.before;
    EXPECT_EQ(drumrender::mix_scaled(c.start, c.values.data(), static_cast<int32_t>(c.values.size()), c.volume), 0);
    EXPECT_EQ(mix_differences(c.after), "");
  }
  const int16_t one[] = {1};
  drumrender::mix_reset();
  drumrender::mix_scaled(0, one, 0, 1.0);
  drumrender::mix_scaled(0, one, -5, 1.0);
  EXPECT_EQ(mix_differences({}), "");
}

TEST_F(MixScaledTest, FastLoopGivesTheReferenceSlotsBitForBit) {
  const double nan = std::nan("");
  const double volumes[] = {0.0, -0.0, 1.0, -1.0, 1e-30, static_cast<double>(1e-45F), 0.5, -0.5,
                            static_cast<double>(0.8F), static_cast<double>(65535.99F), -static_cast<double>(65535.99F),
                            65536.0, -65536.0, 1e10, -1e10, static_cast<double>(3.4028235e38F), INFINITY, -INFINITY, nan};
  std::vector<int16_t> values = {32767, -32768, -1, 1, 0, 3, -3, 32766, -32767};
  uint32_t seed = 1;
  auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
  while (values.size() < 3000) values.push_back(static_cast<int16_t>(next() >> 16));
  const auto count = static_cast<int32_t>(values.size());
  const int32_t starts[] = {0, -5, -(count - 1), -count, 1000, kMixSlots - count, kMixSlots - 7, kMixSlots - 1,
                            kMixSlots, INT32_MIN, INT32_MAX};
  std::vector<int16_t> noise(kMixSlots);
  for (int16_t& slot : noise) slot = static_cast<int16_t>(next() >> 16);
  for (const double volume : volumes) {
    for (const int32_t start : starts) {
      SCOPED_TRACE("volume " + std::to_string(volume) + " start " + std::to_string(start));
      std::copy(noise.begin(), noise.end(), mix_buffer);
      drumrender::mix_scaled_reference(start, values.data(), count, volume);
      const std::vector<int16_t> reference(mix_buffer, mix_buffer + kMixSlots);
      std::copy(noise.begin(), noise.end(), mix_buffer);
      drumrender::mix_scaled(start, values.data(), count, volume);
      ASSERT_TRUE(std::equal(reference.begin(), reference.end(), mix_buffer));
    }
  }
}

// Under a watch, the hits' values outside the window of wide sums go through the fast
// loops a block at a time: the slots, the window's sums and the carried blocks must be
// those of adding every value through the watch one by one.
TEST_F(MixScaledTest, WatchedHitsGiveWhatAddingEachValueGives) {
  using drumrender::kWatchBlockSlots;
  using drumrender::MixWatch;
  const int64_t window_lo = 3 * kWatchBlockSlots + 100;
  const int64_t window_hi = window_lo + 2 * kWatchBlockSlots;
  uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
  std::vector<int16_t> values(9000);
  for (int16_t& v : values) v = static_cast<int16_t>(next() >> 16);
  struct Hit {
    int32_t start;
    int32_t count;
    double volume;
  };
  // Across both edges of the window and of blocks, loud enough to carry, quiet, saturating, off the buffer.
  const Hit hits[] = {{0, 9000, 1.0},           {window_lo - 500, 1000, 0.5}, {window_hi - 10, 9000, 2.0},
                      {-300, 400, 1.0},         {kWatchBlockSlots * 10, 50, static_cast<double>(0.01F)},
                      {kWatchBlockSlots * 20 + 7, 3000, 1e10}, {kMixSlots - 100, 9000, -1.0},
                      {kWatchBlockSlots * 10, 50, 0.0},        {4000, 9000, 1.0},
                      {kWatchBlockSlots * 20 + 7, 3000, 1e10},
                      // In the window: volumes at the edge of saturating, not a number, a fraction.
                      {static_cast<int32_t>(window_lo) + 10, 200, std::nan("")},
                      {static_cast<int32_t>(window_lo) + 300, 200, static_cast<double>(65535.99F)},
                      {static_cast<int32_t>(window_lo) + 600, 200, -65536.0},
                      {static_cast<int32_t>(window_lo) + 900, 2500, static_cast<double>(0.3F)}};
  const size_t blocks = (kMixSlots + kWatchBlockSlots - 1) / kWatchBlockSlots;
  struct State {
    std::vector<int16_t> mix;
    std::vector<int64_t> wide;
    std::vector<uint8_t> carried;
  };
  auto run = [&](bool one_by_one, bool replay) {
    drumrender::mix_reset();
    State state{{}, std::vector<int64_t>(static_cast<size_t>(window_hi - window_lo), 0), std::vector<uint8_t>(blocks, 0)};
    MixWatch watch{state.wide.data(), window_lo, window_hi, state.carried.data(), replay};
    drumrender::mix_watch = &watch;
    for (const Hit& h : hits) {
      if (!one_by_one) {
        drumrender::mix_scaled(h.start, values.data(), h.count, h.volume);
        continue;
      }
      for (int64_t i = 0; i < h.count; ++i) {
        const int64_t at = h.start + i;
        if (at < 0 || at >= kMixSlots) continue;
        drumrender::watch_add(watch, at, drumrender::low16(drumrender::to_int32_saturating(values[i] * h.volume)));
      }
    }
    drumrender::mix_watch = nullptr;
    state.mix.assign(mix_buffer, mix_buffer + kMixSlots);
    return state;
  };
  const State reference = run(true, false);
  const State fast = run(false, false);
  EXPECT_TRUE(fast.mix == reference.mix);
  EXPECT_TRUE(fast.wide == reference.wide);
  EXPECT_TRUE(fast.carried == reference.carried);
  EXPECT_GE(std::count(reference.carried.begin(), reference.carried.end(), 1), 4);
  // A replay fills the window's sums alone.
  const State replayed = run(false, true);
  EXPECT_TRUE(replayed.wide == reference.wide);
  EXPECT_TRUE(replayed.mix == std::vector<int16_t>(kMixSlots, 0));
  EXPECT_EQ(std::count(replayed.carried.begin(), replayed.carried.end(), 1), 0);
}

// Every integer loop against the double loop, over all 65,536 values, for volumes
// that reach each form of the exact product: zero of either sign, whole numbers,
// fractions whose shift picks bits from each limb, products that all truncate to 0,
// subnormals, the largest magnitudes below 65,536 and random floats of every scale.
TEST(MixLoops, IntegerLoopsMatchTheDoubleLoopForEveryValue) {
  std::vector<float> volumes = {0.0F, -0.0F, 1.0F, -1.0F, 2.0F, -3.0F, 0.5F, -0.5F, 0.8F, -0.8F, 1.0F / 3.0F,
                                -1.0F / 3.0F, 1.5F, 0.1F, 0.3F, 0.75F, 1.0F + 0x1p-23F, 0x1.fffffep-1F, 3.0F / 65536.0F,
                                0x1p-15F, 0x1p-16F, 0x1p-17F, 0x1.fffffep-16F, 0x1p-31F, 0x1p-32F, 0x1p-33F,
                                0x1.fffffep-15F, 0x1p-38F, 0x1p-39F, 0x1p-40F, 0x1.fffffep-39F, 0x1.fffffep-38F,
                                1e-30F, 1e-45F, -1e-45F, 0x1p-126F, 0x1.fffffcp-127F, 65535.996F, -65535.996F,
                                65535.0F, 32768.0F, 32767.5F, 40000.25F, 0x1p15F, -0x1p15F, 256.0F, 1000.0F, 12345.678F};
  for (int p = -40; p <= 15; ++p) volumes.push_back(std::ldexp(1.0F, p));
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
  while (volumes.size() < 220) {
    // Random bits as a float: every exponent and sign, kept below 65536 in magnitude.
    float v = 0;
    const uint32_t bits = next();
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v) && std::fabs(v) < 65536.0F) volumes.push_back(v);
    // And random significands at the scales hits use.
    volumes.push_back(std::ldexp(static_cast<float>(next() >> 8), -static_cast<int>(next() % 40)));
  }
  std::vector<int16_t> values(65536);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(static_cast<uint16_t>(i * 40503U));
  std::vector<int16_t> before(values.size());
  for (int16_t& slot : before) slot = static_cast<int16_t>(next() >> 16);
  using drumrender::MixLoop;
  for (const MixLoop loop : {MixLoop::kInteger, MixLoop::kSse2, MixLoop::kAvx2}) {
    if (!drumrender::mix_loop_available(loop)) continue;
    for (const float volume : volumes) {
      SCOPED_TRACE("loop " + std::to_string(static_cast<int>(loop)) + " volume " + std::to_string(volume));
      // From the first value (whole vectors) and from the third with the last two cut
      // off (unaligned, with a tail that the vectors leave over).
      for (const size_t skip : {size_t{0}, size_t{2}}) {
        const auto count = static_cast<int64_t>(values.size() - 2 * skip);
        std::vector<int16_t> want(before), got(before);
        drumrender::mix_values_with(MixLoop::kDouble, want.data() + skip, values.data() + skip, count, volume);
        drumrender::mix_values_with(loop, got.data() + skip, values.data() + skip, count, volume);
        ASSERT_EQ(want, got);
      }
    }
  }
}

// A hit mixed piece by piece (each piece into scratch of its own, standing for the
// slots it covers, as a worker renders one stripe) adds up to the whole hit.
TEST_F(MixScaledTest, PiecesRenderedApartAddUpToTheWholeHit) {
  const double volumes[] = {0.8, -1.0, 65535.99, 65536.0, -1e10, INFINITY, std::nan("")};
  std::vector<int16_t> values(5000);
  uint32_t seed = 7;
  for (int16_t& v : values) v = static_cast<int16_t>((seed = seed * 1664525U + 1013904223U) >> 16);
  const auto count = static_cast<int32_t>(values.size());
  const int32_t starts[] = {-2500, 0, 100000, kMixSlots - 2500, kMixSlots - 1};
  for (const double volume : volumes) {
    for (const int32_t start : starts) {
      SCOPED_TRACE("volume " + std::to_string(volume) + " start " + std::to_string(start));
      drumrender::mix_reset();
      drumrender::mix_scaled_reference(start, values.data(), count, volume);
      const std::vector<int16_t> whole(mix_buffer, mix_buffer + kMixSlots);
      drumrender::mix_reset();
      // Pieces of 1 to 1500 slots over the whole buffer.
      for (int64_t lo = 0; lo < kMixSlots;) {
        const int64_t hi = std::min<int64_t>(kMixSlots, lo + 1 + (seed = seed * 1664525U + 1013904223U) % 1500);
        std::vector<int16_t> scratch(static_cast<size_t>(hi - lo));
        drumrender::mix_scaled_slots(scratch.data(), lo, start, values.data(), count, volume, lo, hi);
        for (int64_t j = lo; j < hi; ++j) mix_buffer[j] = static_cast<int16_t>(mix_buffer[j] + scratch[j - lo]);
        lo = hi;
      }
      ASSERT_TRUE(std::equal(whole.begin(), whole.end(), mix_buffer));
    }
  }
}

}  // namespace
}  // namespace drumtest
