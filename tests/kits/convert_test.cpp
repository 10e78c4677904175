// Sample conversion against the plain way of doing it: the parallel stretches of a
// long source give the single pass's samples bit for bit, at rate ratios with a
// short and a long period; the channels are averaged and the gain applied before
// rounding; canonical files keep their values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "kits/convert.h"
#include "kits/kit_fixture.h"

#if __has_include(<samplerate.h>)
#include <samplerate.h>
#define HAVE_SAMPLERATE_HEADER 1
#endif

namespace drumrender {
namespace {

// A source that is not periodic over a stretch: a sweep and a little fixed "noise".
double source_value(int frame, int channel, int rate) {
  const double t = static_cast<double>(frame) / rate;
  const double noise = static_cast<double>((frame * 2654435761U) % 1000) / 1000.0 - 0.5;
  return 0.4 * std::sin(6.283185307179586 * (200.0 + 2000.0 * t) * t) + 0.05 * noise + (channel == 1 ? 0.1 : 0.0);
}

TEST(KitConversion, StretchesGiveTheSinglePassBitForBit) {
#ifndef HAVE_SAMPLERATE_HEADER
  GTEST_SKIP() << "no libsamplerate";
#else
  if (!have_sample_conversion()) GTEST_SKIP() << "built without libsndfile and libsamplerate";
  struct Case {
    int rate;
    int frames;
  };
  // 48 kHz: a period of 160 source frames, several stretches and a ragged end;
  // 44,101 Hz: a period too long to cut, converted in one piece; 22,050 Hz: a
  // period of 1, where only the margins keep the stretches joined.
  const Case cases[] = {{48000, 200003}, {96000, 140000}, {44101, 70000}, {22050, 150001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = drumtest::make_scratch_dir() + "/s.wav";
    drumtest::write_file(path, drumtest::pcm_wav(2, c.rate, 24, c.frames,
                                                 [&](int f, int ch) { return source_value(f, ch, c.rate); }));
    std::vector<SampleConversion> jobs = {{path, 0.75, {}, ""}};
    ASSERT_EQ(convert_samples(&jobs), 0) << jobs[0].error;
    // The plain way: the same decoded values (24-bit, as libsndfile scales them), averaged, one pass.
    std::vector<float> mono(static_cast<size_t>(c.frames));
    for (int f = 0; f < c.frames; ++f) {
      float sum = 0.0f;
      for (int ch = 0; ch < 2; ++ch) {
        sum += static_cast<float>(std::lround(source_value(f, ch, c.rate) * 8388607.0)) / 8388608.0f;
      }
      mono[static_cast<size_t>(f)] = sum / 2.0f;
    }
    std::vector<float> out(static_cast<size_t>(c.frames) * 44100 / c.rate + 64);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = c.frames;
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = 44100.0 / c.rate;
    data.end_of_input = 1;
    ASSERT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 1), 0);
    ASSERT_EQ(jobs[0].samples.size(), static_cast<size_t>(data.output_frames_gen));
    size_t differ = 0;
    for (size_t i = 0; i < jobs[0].samples.size(); ++i) {
      const double expected = std::nearbyint(static_cast<double>(out[i]) * 32768.0 * 0.75);
      differ += jobs[0].samples[i] != static_cast<int16_t>(expected);
    }
    EXPECT_EQ(differ, 0U);
  }
#endif
}

TEST(KitConversion, CanonicalFilesKeepTheirValuesAndTakeTheGain) {
  const std::string dir = drumtest::make_scratch_dir();
  drumtest::write_file(dir + "/c.wav", drumtest::make_wav({0, 1, -1, 32767, -32768, 1001, -1001}));
  std::vector<SampleConversion> jobs = {{dir + "/c.wav", 1.0, {}, ""}, {dir + "/c.wav", 0.5, {}, ""},
                                        {dir + "/c.wav", 2.0, {}, ""}};
  ASSERT_EQ(convert_samples(&jobs), 0);
  EXPECT_EQ(jobs[0].samples, (std::vector<int16_t>{0, 1, -1, 32767, -32768, 1001, -1001}));
  EXPECT_EQ(jobs[1].samples, (std::vector<int16_t>{0, 0, 0, 16384, -16384, 500, -500}));  // ties to even
  EXPECT_EQ(jobs[2].samples, (std::vector<int16_t>{0, 2, -2, 32767, -32768, 2002, -2002}));  // clamped
  EXPECT_TRUE(is_canonical_wav(dir + "/c.wav"));
  drumtest::write_file(dir + "/s.wav", drumtest::sine_wav(2, 44100, 16, 10, 100.0, 0.5));
  EXPECT_FALSE(is_canonical_wav(dir + "/s.wav"));
}

}  // namespace
}  // namespace drumrender
