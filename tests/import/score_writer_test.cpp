// The score writer: times that land on the intended sample, the voices and volumes
// of each drum, and the cut at the end of the 10-second mix buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/dispatch.h"
#include "import/groove.h"
#include "import/import_fixture.h"
#include "mix/mix.h"

namespace drumtest {
namespace {

using drumrender::Drum;
using drumrender::Groove;

int32_t index_of(const char* text) {
  int32_t index = -1;
  drumrender::ms_to_samples(std::strtof(text, nullptr), &index);
  return index;
}

size_t decimals(const std::string& s) {
  const size_t dot = s.find('.');
  return dot == std::string::npos ? 0 : s.size() - dot - 1;
}

TEST(ScoreTime, EveryIndexOfTheBufferHasAText) {
  char text[drumrender::kTimeTextSize];
  for (int64_t i = 0; i <= drumrender::kMixSlots; ++i) {
    ASSERT_EQ(drumrender::format_time(i, text), 0) << i;
    ASSERT_EQ(index_of(text), i) << i << " " << text;
  }
}

TEST(ScoreTime, TheTextIsTheShortest) {
  struct Case {
    int64_t index;
    const char* text;
  };
  const Case cases[] = {{0, "0"},       {1, "0.03"},     {44, "1"},        {5512, "125"},
                        {11025, "250"}, {22050, "500"},  {27562, "625"},   {44100, "1000"},
                        {441000, "10000"}, {2296, "52.07"}};
  char text[drumrender::kTimeTextSize];
  for (const Case& c : cases) {
    ASSERT_EQ(drumrender::format_time(c.index, text), 0);
    EXPECT_STREQ(text, c.text) << c.index;
  }
  // No text with fewer decimals lands on the index (checked on the first 3000).
  for (int64_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(drumrender::format_time(i, text), 0);
    const size_t d = decimals(text);
    if (d == 0) continue;
    double scale = 1;
    for (size_t k = 1; k < d; ++k) scale *= 10;
    const long long centre = static_cast<long long>(static_cast<double>(i) / 44.1 * scale);
    for (long long k = centre - 2; k <= centre + 2; ++k) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*f", static_cast<int>(d - 1), static_cast<double>(k) / scale);
      EXPECT_NE(index_of(shorter), i) << i << ": " << shorter << " is shorter than " << text;
    }
  }
  EXPECT_EQ(drumrender::format_time(-1, text), -1);
  EXPECT_EQ(drumrender::format_time(drumrender::kMixSlots + 1, text), -1);
}

std::string score(const Groove& groove, bool synth, std::string* messages = nullptr) {
  MemoryStream out;
  MemoryStream err;
  EXPECT_EQ(drumrender::write_score(groove, synth, {"g.tab", err.stream}, out.stream), 0);
  if (messages != nullptr) *messages = err.text();
  return out.text();
}

TEST(ScoreWriter, SamplesByDefaultSynthesizedDrumsOnRequest) {
  Groove groove;
  groove.length = 44100;
  groove.hits = {{11025, Drum::kSnare, 0.7, 1},   {0, Drum::kKick, 1.0, 1},   {0, Drum::kClosedHat, 0.7, 2},
                 {22050, Drum::kOpenHat, 1, 2},   {22050, Drum::kCrash, 1, 3}, {27562, Drum::kRide, 0.7, 4},
                 {33075, Drum::kTambourine, 0.3, 5}};
  EXPECT_EQ(score(groove, false),
            "len 1000 0 0\n"
            "s_bd 0 0 1\n"
            "s_hhc 0 0 0.7\n"
            "s_sd 250 0 0.7\n"
            "s_hho 500 0 1\n"
            "s_crash 500 0 1\n"
            "s_ride 625 0 0.7\n"
            "s_tamb 750 0 0.3\n");
  // The synthesized voices play at the kit's own volumes times the level.
  EXPECT_EQ(score(groove, true),
            "len 1000 0 0\n"
            "s_bd0 0 250 1.6\n"
            "s_hhc0 0 60 0.315\n"
            "s_sd0 250 200 1.19\n"
            "s_hho0 500 300 0.4\n"
            "s_crash 500 0 1\n"
            "s_ride 625 0 0.7\n"
            "s_tamb 750 0 0.3\n");
}

TEST(ScoreWriter, LongerThanTenSecondsIsCut) {
  Groove groove;
  groove.length = 529200;   // 12 s
  groove.cut_line = 3;
  groove.dropped = 2;
  groove.hits = {{0, Drum::kKick, 0.7, 3}, {440999, Drum::kKick, 0.7, 3}, {441000, Drum::kKick, 0.7, 3}};
  std::string messages;
  EXPECT_EQ(score(groove, false, &messages), "len 10000 0 0\ns_bd 0 0 0.7\ns_bd 9999.98 0 0.7\n");
  EXPECT_EQ(messages,
            "g.tab:3: warning: the groove lasts 12 s; the score is cut to 10 s, losing the last 2 s (3 hits)\n");
  groove.length = 441000;
  groove.hits.pop_back();
  groove.dropped = 0;
  score(groove, false, &messages);
  EXPECT_EQ(messages, "");
}

}  // namespace
}  // namespace drumtest
