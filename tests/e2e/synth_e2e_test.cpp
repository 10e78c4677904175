// End-to-end runs of the synthesized drums: the file's samples for the first hits
// of a run, and the same bytes from the same score in every run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

constexpr size_t kOneSecondFile = 44 + 2 * 44100;

std::string render(const std::string& score) {
  const std::string dir = make_scratch_dir();
  const RunResult run = run_drumrender({"out.wav"}, dir, score);
  EXPECT_EQ(run.status, 0) << score;
  EXPECT_EQ(run.out, "end\n\n") << score;
  return read_file(dir + "/out.wav");
}

TEST(SynthRun, FirstHitsOfARunReachTheFileWithTheWorkedValues) {
  struct Case {
    const char* hit;  // the score's line after "len 1000 0 0"
    int64_t first;
    std::vector<int16_t> values;
  };
  const Case cases[] = {
      {"s_bd0 0 100 1", 0, {0, 92, 183, 274, 363, 453, 541, 629}},
      {"s_bd0 500 100 1", 22050, {0, 92, 183, 274, 363, 453, 541, 629}},
      {"s_sd0 0 100 1", 0, {-3145, -3014, -2387, -586, 1863, -1423, -1298, 3678}},
      {"s_hhc0 0 100 1", 0, {-10666, -31916, -29991, -20740, -1372, 2989, -19863, -3297}},
      {"s_hho0 0 100 1", 0, {-10666, -31952, -30123, -20892, -1370, 3008, -20225, -3332}},
      {"s_hho0 0 100 1", 3969, {1993}},
      {"s_hho0 0 0.2268 1", 0, {-10666, -30328, -24366, -14648, -1287, 2080, -8371, -1800, 3799, -3269, 0}},
      {"s_hho0 500 0.03 1", 22050, {-21290, 0}},
      {"s_hhc0 0 100 1.5", 0, {5845}},
      // A snare of about two billion samples, then a closed hat that starts from
      // the noise those draws leave: -3145 from the snare, 218 from the hat.
      {"s_sd0 0 48000000 1\ns_hhc0 0 100 1", 0, {-3145 + 218}},
  };
  for (const Case& c : cases) {
    const std::string wav = render(std::string("len 1000 0 0\n") + c.hit + "\n");
    ASSERT_EQ(wav.size(), kOneSecondFile) << c.hit;
    std::vector<int16_t> got;
    for (size_t i = 0; i < c.values.size(); ++i) got.push_back(wav_slot(wav, c.first + static_cast<int64_t>(i)));
    EXPECT_EQ(got, c.values) << c.hit;
  }
}

TEST(SynthRun, AGrooveOfAllFourRendersTheSameBytesEveryRun) {
  const std::string score =
      "len 2000 0 0\n"
      "s_bd0 0 250 1\n"
      "s_hhc0 0 60 0.7\n"
      "s_hho0 200 400 0.5\n"
      "s_sd0 500 200 0.9\n"
      "s_hhc0 500 60 0.7\n"
      "s_bd0 1000 250 1\n"
      "s_hho0 1000 600 0.6\n"
      "s_sd0 1500 200 0.9\n"
      "s_hhc0 1900 300 0.7\n"   // runs past the output length
      "s_sd0 -100 300 0.8\n"    // starts before the buffer
      "s_hho0 9990 100 1\n";    // crosses the buffer's end
  const std::string first = render(score);
  const std::string second = render(score);
  ASSERT_EQ(first.size(), 44U + 2 * 88200);
  EXPECT_EQ(first, second);
  int64_t heard = 0;
  for (int64_t i = 0; i < 88200; ++i) heard += wav_slot(first, i) != 0 ? 1 : 0;
  EXPECT_GT(heard, 40000);
}

}  // namespace
}  // namespace drumtest
