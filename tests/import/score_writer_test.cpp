// The score writer: times that land on the intended sample up to the longest
// groove, the voices and volumes of each drum, grooves longer than the 10-second
// mix buffer, and the len of a groove (whole bars, ringing cymbals).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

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

// Every index of the mix buffer, then every 97th up to the longest exact groove and
// all of its last 20,000, where floats are nearly a sample apart, land exactly;
// past it, up to the longest groove, a time lands on the nearest index a float
// reaches: within half the floats' step.
TEST(ScoreTime, EveryIndexUpToTheLongestGrooveHasAText) {
  char text[drumrender::kTimeTextSize];
  const int64_t top = drumrender::kExactGrooveSamples;
  for (int64_t i = 0; i <= top; i += i < drumrender::kMixSlots || i > top - 20000 ? 1 : 97) {
    ASSERT_EQ(drumrender::format_time(i, text), 0) << i;
    ASSERT_EQ(index_of(text), i) << i << " " << text;
  }
  for (int64_t i = top + 1; i <= drumrender::kMaxGrooveSamples; i += i < top + 20000 ? 1 : 9973) {
    ASSERT_EQ(drumrender::format_time(i, text), 0) << i;
    const double ms = static_cast<double>(i) / 44.1;
    const double half_step = std::ldexp(1.0, std::ilogb(ms) - 23) / 2 * 44.1;
    ASSERT_LE(std::abs(index_of(text) - i), static_cast<int64_t>(half_step) + 1) << i << " " << text;
    // The text is the one for the index it lands on.
    char again[drumrender::kTimeTextSize];
    ASSERT_EQ(drumrender::format_time(index_of(text), again), 0);
    ASSERT_STREQ(again, text) << i;
  }
}

TEST(ScoreTime, TheTextIsTheShortest) {
  struct Case {
    int64_t index;
    const char* text;
  };
  const Case cases[] = {{0, "0"},       {1, "0.03"},     {44, "1"},        {5512, "125"},
                        {11025, "250"}, {22050, "500"},  {27562, "625"},   {44100, "1000"},
                        {441000, "10000"}, {2296, "52.07"}, {441001, "10000.03"},
                        {5000000, "113378.7"}, {11560550, "262144"}, {11560551, "262144.02"}};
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
  // Past the longest exact groove the floats skip indices: 11,560,552 has no time,
  // and takes the text of the earlier of its two nearest; past the longest groove, none.
  ASSERT_EQ(drumrender::format_time(drumrender::kExactGrooveSamples + 1, text), 0);
  EXPECT_STREQ(text, "262144.02");
  EXPECT_EQ(drumrender::format_time(drumrender::kMaxGrooveSamples + 1, text), -1);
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

TEST(ScoreWriter, LongGroovesAreWrittenWholeUpToTheLongest) {
  struct Case {
    const char* rule;
    int64_t length;
    std::vector<int64_t> hits;
    const char* score;
    const char* messages;
  };
  const int64_t top = drumrender::kMaxGrooveSamples;
  const Case cases[] = {
      {"10 s plays in drumrender", 441000, {0, 440999}, "len 10000 0 0\ns_bd 0 0 0.7\ns_bd 9999.98 0 0.7\n", ""},
      {"past 10 s every hit is written, with a note", 529200, {0, 441000, 529199},
       "len 12000 0 0\ns_bd 0 0 0.7\ns_bd 10000 0 0.7\ns_bd 11999.98 0 0.7\n",
       "g.tab: note: the groove lasts 12.000 s: drumrender plays its first 10 s, drumscore render all of it\n"},
      {"past the exact groove a hit lands on the nearest time, with a note", 11560551 + 44100, {11560552, 11560553},
       "len 263144.02 0 0\ns_bd 262144.02 0 0.7\ns_bd 262144.05 0 0.7\n",
       "g.tab: note: the groove lasts 263.144 s: drumrender plays its first 10 s, drumscore render all of it\n"
       "g.tab: note: past 262.144 s a score's times are 0.03125 ms apart: hits there land on the nearest, at most "
       "0.015625 ms from their place\n"},
      {"past the longest groove the score stops there", top + 44100, {top - 1, top, top + 1},
       "len 4194304 0 0\ns_bd 4194304 0 0.7\n",
       "g.tab: warning: the groove lasts 4195.304 s; a score holds at most 4194.304 s, so it stops there and leaves "
       "out 2 hits\n"
       "g.tab: note: the groove lasts 4194.304 s: drumrender plays its first 10 s, drumscore render all of it\n"
       "g.tab: note: past 262.144 s a score's times are 0.25 ms apart: hits there land on the nearest, at most "
       "0.125 ms from their place\n"},
  };
  for (const Case& c : cases) {
    Groove groove;
    groove.length = c.length;
    for (int64_t at : c.hits) groove.hits.push_back({at, Drum::kKick, 0.7, 1});
    std::string messages;
    EXPECT_EQ(score(groove, false, &messages), c.score) << c.rule;
    EXPECT_EQ(messages, c.messages) << c.rule;
  }
}

// The len ends on the bar line after the last hit, or 2 s after a crash or an open
// hat that ends the groove, whichever is later.
TEST(GrooveLength, WholeBarsAndRingingCymbals) {
  struct Case {
    const char* rule;
    int64_t last_hit;
    bool rings;
    double bar_start;
    double bar_samples;
    int64_t length;
  };
  const Case cases[] = {
      {"a hit inside the first bar", 22050, false, 0, 88200, 88200},
      {"a hit on a bar line begins that bar", 88200, false, 0, 88200, 176400},
      {"the last sample of a bar", 88199, false, 0, 88200, 88200},
      {"bars counted from a later bar line", 100000, false, 50000, 44100, 138200},
      {"a bar of 97 BPM lands on its truncated sample", 0, false, 0, 109113.40206185567, 109113},
      {"a crash rings 2 s past a short bar", 1000, true, 0, 22050, 89200},
      {"the bar outlasts the ring", 1000, true, 0, 176400, 176400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drumrender::groove_length(c.last_hit, c.rings, c.bar_start, c.bar_samples), c.length) << c.rule;
  }
}

}  // namespace
}  // namespace drumtest
