#include "mix/mix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/run.h"

namespace drumrender {
namespace {

class MixTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
};

TEST_F(MixTest, AddToMixWrapsAtSixteenBits) {
  struct Case {
    int16_t before;
    int32_t value;
    int16_t after;
  };
  const Case cases[] = {
      {30000, 10000, -25536},
      {-30000, -10000, 25536},
      {0, 65536 + 5, 5},          // only the low 16 bits of the value count
      {0, -1, -1},
      {32767, 1, -32768},
      {0, INT32_MIN, 0},
      {1, INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    mix_buffer[7] = c.before;
    add_to_mix(7, c.value);
    EXPECT_EQ(mix_buffer[7], c.after) << c.before << " + " << c.value;
  }
}

TEST_F(MixTest, AddToMixIgnoresPositionsOutsideTheBuffer) {
  const int64_t outside[] = {-1, kMixSlots, int64_t{INT32_MIN}, int64_t{INT32_MAX} + 5, INT64_MIN, INT64_MAX};
  for (int64_t index : outside) add_to_mix(index, 1234);
  add_to_mix(0, 1);
  add_to_mix(kMixSlots - 1, 2);
  int64_t sum = 0;
  for (int16_t slot : mix_buffer) sum += slot;
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(mix_buffer[kMixSlots - 1], 2);
}

TEST_F(MixTest, ClearMixClearsOnlyBelowTheOutputLength) {
  for (int16_t& slot : mix_buffer) slot = 9;
  set_output_length(100);
  clear_mix();
  EXPECT_EQ(mix_buffer[0], 0);
  EXPECT_EQ(mix_buffer[99], 0);
  EXPECT_EQ(mix_buffer[100], 9);
  EXPECT_EQ(mix_buffer[kMixSlots - 1], 9);

  set_output_length(kMixSlots);
  clear_mix();
  EXPECT_EQ(mix_buffer[kMixSlots - 1], 0);
}

// Clearing the whole buffer hands back its last page too, but never a byte of the
// spare room behind it; the room hands out 16-byte-aligned blocks while they fit.
TEST_F(MixTest, SpareRoomSurvivesClearsAndHandsOutWhatFits) {
  auto* first = static_cast<unsigned char*>(take_spare(3));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(in_spare(first));
  EXPECT_FALSE(in_spare(mix_buffer + kMixSlots - 1));
  auto* second = static_cast<unsigned char*>(take_spare(100));
  ASSERT_EQ(second, first + 16);
  for (int i = 0; i < 100; ++i) second[i] = static_cast<unsigned char>(i + 1);
  first[0] = 0xAB;
  for (int16_t& slot : mix_buffer) slot = 9;
  set_output_length(kMixSlots);
  clear_mix();
  EXPECT_EQ(mix_buffer[0], 0);
  EXPECT_EQ(mix_buffer[kMixSlots - 1], 0);
  EXPECT_EQ(first[0], 0xAB);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(second[i], i + 1);
  mix_reset();
  EXPECT_EQ(first[0], 0xAB);

  // What is left, exactly, then nothing more (not even a byte).
  const size_t left = kMixSpareBytes - 128;
  auto* last = static_cast<unsigned char*>(take_spare(left));
  ASSERT_EQ(last, first + 128);
  last[left - 1] = 1;
  EXPECT_TRUE(in_spare(last + left - 1));
  EXPECT_FALSE(in_spare(last + left));
  EXPECT_EQ(take_spare(1), nullptr);
  EXPECT_EQ(spare_taken(), kMixSpareBytes);
  reset_spare();
  EXPECT_EQ(take_spare(kMixSpareBytes + 1), nullptr);
  EXPECT_EQ(take_spare(kMixSpareBytes), first);
  reset_spare();
}

// clear_mix skips blocks that are zero already: a lone value anywhere in a block,
// at a block's edges or in the last, partial block must still be cleared, and
// nothing at or above the length.
TEST_F(MixTest, ClearMixFindsLoneValuesInOtherwiseZeroBlocks) {
  const int64_t lengths[] = {1, 2047, 2048, 2049, 100000, kMixSlots};
  for (int64_t length : lengths) {
    const int64_t spots[] = {0, 2047, 2048, length / 2, length - 1, length, kMixSlots - 1};
    for (int64_t spot : spots) {
      if (spot >= kMixSlots) continue;
      mix_buffer[spot] = -1;
      set_output_length(static_cast<int32_t>(length));
      clear_mix();
      EXPECT_EQ(mix_buffer[spot], spot < length ? 0 : -1) << length << " " << spot;
      mix_buffer[spot] = 0;
    }
  }
}

TEST_F(MixTest, OutputLengthIsCutToTheBuffer) {
  const int32_t cases[][2] = {{-5, 0}, {0, 0}, {44100, 44100}, {kMixSlots, kMixSlots}, {kMixSlots + 1, kMixSlots}, {INT32_MAX, kMixSlots}};
  for (const auto& c : cases) {
    set_output_length(c[0]);
    EXPECT_EQ(output_length, c[1]) << c[0];
  }
}

TEST_F(MixTest, AWatchKeepsWideSumsInItsWindowAndCarriesBeyond) {
  // Window [0, 8192): two blocks of wide sums; slots beyond keep 16 bits and carries.
  std::vector<int64_t> wide(8192, 0);
  std::vector<uint8_t> carried((kMixSlots + kWatchBlockSlots - 1) / kWatchBlockSlots, 0);
  MixWatch watch{wide.data(), 0, 8192, carried.data(), false};
  mix_watch = &watch;
  add_to_mix(3, 30000);
  add_to_mix(3, 10000);            // the true sum, not its wrap
  add_to_mix(4, INT32_MIN);
  add_to_mix(4, INT32_MIN);
  add_to_mix(kMixSlots, 5);        // outside: nothing is touched
  add_to_mix(10000, 30000);        // block 2: no carry yet
  EXPECT_EQ(carried[2], 0);
  add_to_mix(10000, 10000);        // carries out of 16 bits
  add_to_mix(20000, -100);         // block 4: never carries
  EXPECT_EQ(wide[3], 40000);
  EXPECT_EQ(wide[4], 2 * int64_t{INT32_MIN});
  EXPECT_EQ(mix_buffer[3], 0);     // the window's slots wait for watch_settle
  EXPECT_EQ(mix_buffer[10000], -25536);
  EXPECT_EQ((std::vector<uint8_t>(carried.begin(), carried.begin() + 5)), (std::vector<uint8_t>{0, 0, 1, 0, 0}));
  watch_settle(watch);
  EXPECT_EQ(mix_buffer[3], -25536);
  EXPECT_EQ(mix_buffer[4], 0);
  wide[100] = 7;
  set_output_length(4);
  clear_mix();                     // the slots below the length
  EXPECT_EQ(wide[3], 0);
  EXPECT_EQ(wide[4], 2 * int64_t{INT32_MIN});
  EXPECT_EQ(wide[100], 7);
  set_output_length(3 * kWatchBlockSlots);
  clear_mix();                     // a block covered whole forgets its carries
  EXPECT_EQ(carried[2], 0);
  // A replay changes only the window's sums, however far its clear reaches.
  watch.replay = true;
  add_to_mix(20000, 5);
  add_to_mix(5, 9);
  set_output_length(kMixSlots);
  clear_mix();
  add_to_mix(6, 1);
  EXPECT_EQ(mix_buffer[20000], -100);
  EXPECT_EQ(wide[5], 0);
  EXPECT_EQ(wide[6], 1);
  reset_process_state();
  EXPECT_EQ(mix_watch, nullptr);
}

}  // namespace
}  // namespace drumrender
