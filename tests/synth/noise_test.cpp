#include "synth/noise.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "driver/run.h"

namespace drumrender {
namespace {

class NoiseTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
};

// The state after 2,116,800,000 draws from process start (the draws of
// "s_sd0 0 48000000 1"), found once by stepping the generator that many times.
constexpr uint64_t kStateAfterTwoBillionSnare = 0x62CD67A16D8FDE00ULL;

// The inverse of the multiplier modulo 2^64, by Newton's iteration (each step
// doubles the number of correct low bits; an odd a is its own inverse mod 8).
uint64_t inverse_multiplier() {
  uint64_t inv = kNoiseMultiplier;
  for (int i = 0; i < 5; ++i) inv *= 2 - kNoiseMultiplier * inv;
  return inv;
}

// The state from which the next step lands on `target`.
uint64_t state_before(uint64_t target) { return (target - kNoiseIncrement) * inverse_multiplier(); }

TEST_F(NoiseTest, DrawsFollowTheFixedSequenceFromProcessStart) {
  struct Row {
    uint64_t state;
    int32_t r;
    double n;
  };
  const Row rows[] = {
      {0x000000000000000BULL, 0, -1.0},
      {0x00000040942DE6BAULL, 4232237, -0.9960584221},
      {0x21280AA8544E593DULL, 178803790, -0.8334759939},
      {0x89712D3873C4CD04ULL, 758674372, -0.2934294302},
      {0x1B185D5692ACE2BFULL, 1565954732, 0.4584089934},
      {0x699D17617168255EULL, 392261992, -0.6346775515},
  };
  for (const Row& row : rows) {
    const uint64_t before = noise_state;
    EXPECT_EQ(noise_next(), row.r);
    EXPECT_EQ(noise_state, row.state);
    noise_state = before;
    EXPECT_NEAR(noise_value(), row.n, 5e-11) << row.r;
    EXPECT_EQ(noise_state, row.state);
  }
}

TEST_F(NoiseTest, ValuesSpanMinusOneToOneExactly) {
  EXPECT_EQ(noise_value(), -1.0);  // the first draw of a run: r = 0

  // A state whose bits 16..46 are all set gives r = 2^31 - 1; bit 47 must not leak in.
  noise_state = state_before(0xFFFF7FFFFFFF0000ULL);
  EXPECT_EQ(noise_next(), 2147483647);
  noise_state = state_before(0xFFFF7FFFFFFF0000ULL);
  EXPECT_EQ(noise_value(), 1.0);
}

TEST_F(NoiseTest, JumpAheadEqualsStepping) {
  const uint64_t starts[] = {0, 0x89712D3873C4CD04ULL, ~0ULL};
  const uint64_t counts[] = {0, 1, 2, 3, 5, 8, 63, 64, 65, 1000, 4410, 65535, 65536, 100003, (1U << 20) + 7};
  for (uint64_t start : starts) {
    for (uint64_t n : counts) {
      noise_state = start;
      for (uint64_t i = 0; i < n; ++i) noise_next();
      const uint64_t stepped = noise_state;
      noise_state = start;
      noise_skip(n);
      EXPECT_EQ(noise_state, stepped) << "start " << start << ", " << n << " draws";
      if (n <= 8) {
        const NoiseJump jump = noise_jump(static_cast<int>(n));
        EXPECT_EQ(start * jump.mul + jump.add, stepped) << "start " << start << ", jump of " << n;
      }
    }
  }
}

TEST_F(NoiseTest, JumpAheadHoldsForCountsTooLargeToStep) {
  noise_skip(2116800000ULL);
  EXPECT_EQ(noise_state, kStateAfterTwoBillionSnare);

  // Jumps compose: a then b lands where a + b does.
  const uint64_t jumps[][2] = {{1ULL << 40, 12345}, {(1ULL << 63) + 5, (1ULL << 62) - 1}, {2116800000ULL, 4410}};
  for (const auto& jump : jumps) {
    noise_state = 0x1234;
    noise_skip(jump[0]);
    noise_skip(jump[1]);
    const uint64_t twice = noise_state;
    noise_state = 0x1234;
    noise_skip(jump[0] + jump[1]);
    EXPECT_EQ(noise_state, twice) << jump[0] << " + " << jump[1];
  }

  // The generator has full period 2^64: 2^64 - 1 draws and one more come back round.
  noise_state = 0x89712D3873C4CD04ULL;
  noise_skip(~0ULL);
  noise_next();
  EXPECT_EQ(noise_state, 0x89712D3873C4CD04ULL);
}

}  // namespace
}  // namespace drumrender
