#include "driver/dispatch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <ios>
#include <span>
#include <string>

#include "common/console_capture.h"
#include "driver/run.h"
#include "mix/mix.h"

namespace drumrender {
namespace {

TEST(MsToSamples, TruncatesTheProductWithFortyFourPointOne) {
  struct Case {
    float ms;
    int32_t index;
  };
  const Case cases[] = {
      {125, 5512},       {250, 11025},         {1000, 44100},       {10000, 441000},
      {1, 44},           {0.5F, 22},           {10.5F, 463},        {0.1F, 4},
      {22.675737F, 1000}, {22.675736F, 999},   {-125, -5512},       {0, 0},
      {-0.0F, 0},        {48695772.0F, 2147483545}, {-48695772.0F, -2147483545},
  };
  for (const Case& c : cases) {
    int32_t index = -7;
    ASSERT_EQ(ms_to_samples(c.ms, &index), 0) << c.ms;
    EXPECT_EQ(index, c.index) << c.ms;
  }
}

TEST(MsToSamples, RefusesIndicesBeyondThirtyTwoBits) {
  const float cases[] = {48695776.0F, -48695776.0F, 1e30F, INFINITY, -INFINITY, NAN};
  for (float ms : cases) {
    int32_t index = -7;
    EXPECT_EQ(ms_to_samples(ms, &index), -1) << ms;
    EXPECT_EQ(index, -7) << ms;
  }
}

// The conversion works in doubles; the long double product is the reference. The
// hard cases are the floats nearest the times whose product is an integer: there the
// exact product lies a hair beside the integer and the side decides the index.
TEST(MsToSamples, MatchesTheLongDoubleProductBitForBit) {
  auto expect_same = [](float ms) {
    int32_t fast = -7;
    int32_t reference = -7;
    const int fast_status = ms_to_samples(ms, &fast);
    ASSERT_EQ(fast_status, ms_to_samples_reference(ms, &reference)) << std::hexfloat << ms;
    ASSERT_EQ(fast, reference) << std::hexfloat << ms;
  };
  auto around = [&](double ms) {
    float f = static_cast<float>(ms);
    for (int step = 0; step < 3; ++step) f = std::nextafter(f, -INFINITY);
    for (int step = 0; step < 7; ++step, f = std::nextafter(f, INFINITY)) expect_same(f);
  };
  // Every index of two buffers either way, and indices spread over the whole int32 range.
  for (int64_t n = -882000; n <= 882000; ++n) around(static_cast<double>(n) / 44.1);
  for (int64_t n = -2147483648LL; n <= 2147483647LL; n += 40009) around(static_cast<double>(n) / 44.1);
  // Powers of two, where the spacing below the integer halves.
  for (int e = 0; e < 32; ++e) {
    around(std::ldexp(1.0, e) / 44.1);
    around(-std::ldexp(1.0, e) / 44.1);
  }
  // Arbitrary bit patterns: NaNs, infinities, subnormals, huge and tiny values.
  uint32_t bits = 12345;
  for (int i = 0; i < 1000000; ++i) {
    bits = bits * 1664525U + 1013904223U;
    expect_same(std::bit_cast<float>(bits));
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
  drumtest::ConsoleCapture capture_;
};

// A len past the buffer's capacity, whatever the capacity, is cut to it with the
// same message.
TEST_F(DispatchTest, LenSetsTheLengthAndClears) {
  struct Case {
    int64_t capacity;
    double ms;
    int32_t length;
    const char* message;
  };
  constexpr int64_t kMinute = 60 * kSampleRate;
  const Case cases[] = {
      {kMixSlots, 10000, 441000, ""},
      {kMixSlots, 2000, 88200, ""},
      {kMixSlots, 0, 0, ""},
      {kMixSlots, 0.5, 22, ""},
      {kMixSlots, 10001, 441000, "Error: length 441044 out of range; using 441000.\n"},
      {kMixSlots, -1, 0, "Error: length -44 out of range; using 0.\n"},
      {kMixSlots, 1e6, 441000, "Error: length 44100000 out of range; using 441000.\n"},
      {kMinute, 10001, 441044, ""},
      {kMinute, 60000, 2646000, ""},
      {kMinute, 60000.1, 2646000, "Error: length 2646004 out of range; using 2646000.\n"},
      {kMinute, -1, 0, "Error: length -44 out of range; using 0.\n"},
      {kMixSlots + 1, 10000.03, 441001, ""},
      {kMixSlots + 1, 10000.05, 441001, "Error: length 441002 out of range; using 441001.\n"},
  };
  for (const Case& c : cases) {
    reset_process_state();
    ASSERT_EQ(set_mix_capacity(c.capacity), 0);
    for (int16_t& slot : std::span(mix_buffer, mix_capacity)) slot = 5;
    const size_t before = capture_.text().size();
    dispatch_command("len", static_cast<float>(c.ms), 123, 456);
    EXPECT_EQ(output_length, c.length) << c.ms;
    EXPECT_EQ(capture_.text().substr(before), c.message) << c.ms;
    if (c.length > 0) {
      EXPECT_EQ(mix_buffer[c.length - 1], 0) << c.ms;
    }
    if (c.length < mix_capacity) {
      EXPECT_EQ(mix_buffer[c.length], 5) << c.ms;
    }
  }
}

TEST_F(DispatchTest, TimesBeyondThirtyTwoBitsRefuseTheCommand) {
  dispatch_command("len", 1000, 0, 0);
  dispatch_command("len", 1e30, 0, 0);
  dispatch_command("len", static_cast<float>(INFINITY), 0, 0);
  EXPECT_EQ(output_length, 44100);  // unchanged by the refused lines
  // Voice and sample rows convert both times, the unused length of a sample too.
  dispatch_command("s_bd0", 1e9, 100, 1);
  dispatch_command("s_sd0", 0, -1e9, 1);
  dispatch_command("s_bd", 0, 1e12, 1);
  EXPECT_EQ(capture_.text(),
            "Error: time out of range in command len.\n"
            "Error: time out of range in command len.\n"
            "Error: time out of range in command s_bd0.\n"
            "Error: time out of range in command s_sd0.\n"
            "Error: time out of range in command s_bd.\n");
}

// A sample row ignores its count but still refuses a length whose index does not
// fit 32 bits: lengths on both sides of the edge (about 48,695,461 ms) and of the
// magnitude below which the count is not converted at all, against the conversion.
TEST_F(DispatchTest, SampleRowsRefuseExactlyTheLengthsThatDoNotConvert) {
  const float lengths[] = {0.0F, -0.0F, 47999996.0F, 48000000.0F, -48000000.0F, 48000004.0F, 48695460.0F,
                           48695464.0F, -48695460.0F, -48695464.0F, 1e12F, INFINITY, -INFINITY, std::nanf("")};
  const std::string refused = "Error: time out of range in command s_hhc.\n";
  for (const float length : lengths) {
    SCOPED_TRACE(length);
    int32_t index = 0;
    const bool converts = drumrender::ms_to_samples_reference(length, &index) == 0;
    const size_t before = capture_.text().size();
    dispatch_command("s_hhc", 20000, length, 1);
    EXPECT_EQ(capture_.text().substr(before) == refused, !converts);
  }
}

TEST_F(DispatchTest, NamesMatchExactly) {
  const char* near_misses[] = {"LEN", "Len", "le", "lenx", "len\t", " len", "len "};
  for (const char* name : near_misses) dispatch_command(name, 1000, 0, 0);
  EXPECT_EQ(output_length, 0);
  // Out-of-range times on names that match nothing say nothing either.
  dispatch_command("S_BD0", 1e30, 0, 0);
  dispatch_command("s_bd0x", 1e30, 0, 0);
  dispatch_command("s_b", 1e30, 0, 0);
  EXPECT_EQ(capture_.text(), "");
}

}  // namespace
}  // namespace drumrender
