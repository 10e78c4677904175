// The drum tab reader: which hits each tab convention gives, at which samples and
// levels, and the warnings and errors it prints.
#include <gtest/gtest.h>

#include <string>

#include "import/groove.h"
#include "import/tab.h"
#include "import/import_fixture.h"

namespace drumtest {
namespace {

using drumrender::Groove;
using drumrender::TabOptions;

struct Parsed {
  int status;
  Groove groove;
  std::string messages;
};

Parsed parse(const std::string& text, TabOptions options = {}) {
  MemoryStream err;
  Parsed p;
  p.status = drumrender::parse_tab(text.data(), text.size(), options, {"t.tab", err.stream}, &p.groove);
  p.messages = err.text();
  return p;
}

TabOptions grid(double bpm, bool given, int steps) {
  TabOptions o;
  o.bpm = bpm;
  o.bpm_given = given;
  o.steps_per_beat = steps;
  return o;
}

// 120 BPM in sixteenths: a step is 125 ms, 5512.5 samples; step n starts at
// floor(5512.5 n): 0, 5512, 11025, 16537, 22050.
TEST(TabConventions, EachConventionGivesItsHits) {
  struct Case {
    const char* rule;
    std::string tab;
    TabOptions options;
    const char* hits;
  };
  const TabOptions normal;
  const Case cases[] = {
      {"a | line, one hit a cell", "HH|x-x-|\n", normal, "hhc 0 0.7, hhc 11025 0.7"},
      {"a : line without closing bar", "BD: o-o-\n", normal, "kick 0 0.7, kick 11025 0.7"},
      {"spaces before the bar", "SD  |--x-|\n", normal, "snare 11025 0.7"},
      {"every rest cell", "S|-._ x|\n", normal, "snare 22050 0.7"},
      {"bar lines are not cells, || closes", "HH|x-|x-||\n", normal,
       "hhc 0 0.7, hhc 11025 0.7"},
      {"accents and ghosts", "SD|xXgO|\n", normal, "snare 0 0.7, snare 5512 1, snare 11025 0.3, snare 16537 1"},
      {"o on a hi-hat line is an open hat", "HH|xoO-|\n", normal, "hhc 0 0.7, hho 5512 0.7, hho 11025 1"},
      {"o elsewhere is a hit", "OH|o-x-|\n", normal, "hho 0 0.7, hho 11025 0.7"},
      {"flam, drag, rim, choke, bell, s and c are hits", "R|fd@#bsc|\n", normal,
       "ride 0 0.7, ride 5512 0.7, ride 11025 0.7, ride 16537 0.7, ride 22050 0.7, ride 27562 0.7, ride 33075 0.7"},
      {"codes are case-insensitive", "bd|x|\nsn|x|\nrD|x|\nCy|x|\ntb|x|\nho|x|\n", normal,
       "kick 0 0.7, snare 0 0.7, ride 0 0.7, crash 0 0.7, tamb 0 0.7, hho 0 0.7"},
      {"the foot hat is softer", "Hf|xXg|\nFH|x|\n", normal, "hhc 0 0.4, hhc 0 0.4, hhc 5512 0.7, hhc 11025 0.3"},
      {"an accent line accents its steps", "AC|x---|\nHH|x-x-|\nBD|g---|\n", normal,
       "hhc 0 1, kick 0 1, hhc 11025 0.7"},
      {"x2 repeats the block", "BD|x-| x2\n", normal, "kick 0 0.7, kick 11025 0.7"},
      {"(x3) repeats the block", "HH|x-|\nBD|x-|(x3)\n", normal,
       "hhc 0 0.7, kick 0 0.7, hhc 11025 0.7, kick 11025 0.7, hhc 22050 0.7, kick 22050 0.7"},
      {"blocks follow each other", "HH|x-|\n\nBD|x-|\n", normal, "hhc 0 0.7, kick 11025 0.7"},
      {"a counting line is ignored and ends the block", "HH|x-x-|\n  1 + 2 +\nBD|x---|\n", normal,
       "hhc 0 0.7, hhc 11025 0.7, kick 22050 0.7"},
      {"other text is ignored", "Groove: funky\nNote: play it softly\n== verse ==\nSD|x|\n", normal,
       "snare 0 0.7"},
      {"a tempo line", "tempo 100\nBD|xx|\n", normal, "kick 0 0.7, kick 6615 0.7"},
      {"a bpm line sets the following blocks", "BD|xx|\nbpm: 60\nBD|xx|\n", normal,
       "kick 0 0.7, kick 5512 0.7, kick 11025 0.7, kick 22050 0.7"},
      {"--bpm wins over the file's tempo", "tempo 100\nBD|xx|\n", grid(60, true, 4),
       "kick 0 0.7, kick 11025 0.7"},
      {"steps per beat: triplets", "BD|xxx|\n", grid(120, false, 3), "kick 0 0.7, kick 7350 0.7, kick 14700 0.7"},
      {"an odd tempo lands on the truncated sample", "BD|x--x|\n", grid(90, false, 4),
       "kick 0 0.7, kick 22050 0.7"},
      {"unknown codes are left out", "FT|x---|\nT1|x---|\nBD|--x-|\n", normal, "kick 11025 0.7"},
      {"shorter lines are padded", "HH|xxxx|\nBD|x|\n\nSD|x|\n", normal,
       "hhc 0 0.7, kick 0 0.7, hhc 5512 0.7, hhc 11025 0.7, hhc 16537 0.7, snare 22050 0.7"},
      {"CR LF line ends", "BD|x-x-|\r\nSD|-x|\r\n", normal, "kick 0 0.7, snare 5512 0.7, kick 11025 0.7"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.tab, c.options);
    EXPECT_EQ(p.status, 0) << c.rule;
    EXPECT_EQ(describe(p.groove), c.hits) << c.rule;
  }
}

TEST(TabConventions, EveryCodeNamesItsDrum) {
  struct Case {
    const char* codes;
    const char* drum;
  };
  const Case cases[] = {{"B BD K KD", "kick"},           {"S SD SN", "snare"},   {"H HH CH HC HF FH", "hhc"},
                        {"OH HO", "hho"},                {"C CC CR CY", "crash"}, {"R RD RC Rd", "ride"},
                        {"T TB TA", "tamb"}};
  for (const Case& c : cases) {
    std::string codes = c.codes;
    size_t at = 0;
    while (at < codes.size()) {
      const size_t end = std::min(codes.find(' ', at), codes.size());
      const std::string code = codes.substr(at, end - at);
      at = end + 1;
      const Parsed p = parse(code + "|x|\n");
      ASSERT_EQ(p.groove.hits.size(), 1u) << code;
      EXPECT_STREQ(drum_name(p.groove.hits[0].drum), c.drum) << code;
    }
  }
}

TEST(TabLength, TheGrooveLastsItsStepsAndRepeats) {
  EXPECT_EQ(parse("HH|x-x-|\n").groove.length, 22050);
  EXPECT_EQ(parse("HH|x-x-| x4\n").groove.length, 88200);
  EXPECT_EQ(parse("HH|x-x-|\n\nBD|x---|\n").groove.length, 44100);
  EXPECT_EQ(parse("BD|x|\n", grid(100, true, 4)).groove.length, 6615);
}

TEST(TabMessages, WarningsNameTheLine) {
  struct Case {
    const char* rule;
    std::string tab;
    const char* messages;
  };
  const Case cases[] = {
      {"one warning per unknown code",
       "FT|x|\nBD|x|\nft|x|\nXY|x|\n",
       "t.tab:1: warning: the kit has no floor tom: line 'FT' is left out\n"
       "t.tab:4: warning: unknown instrument code 'XY': the line is left out\n"},
      {"cell counts that differ",
       "HH|xxxx|\nBD|xx|\nSD|xx|\n",
       "t.tab:2: warning: this line has 2 cells and its block 4; the shorter lines are padded with rests\n"},
      {"a tempo out of range", "tempo 5000\nBD|x|\n",
       "t.tab:1: warning: tempo 5000 is outside 1 to 1000 BPM; ignored\n"},
      {"repeat counts that differ", "BD|x| x2\nSD|x| x3\n",
       "t.tab:2: warning: lines of this block give different repeat counts; the block plays 3 times\n"},
      {"a clean tab says nothing", "HH|x-x-|\nBD|x---|\n", ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.tab);
    EXPECT_EQ(p.status, 0) << c.rule;
    EXPECT_EQ(p.messages, c.messages) << c.rule;
  }
}

TEST(TabMessages, NothingToPlayIsAnError) {
  const std::string error = "t.tab: error: no drum hits found (a tab line looks like 'HH|x-x-x-x-|')\n";
  for (const char* tab : {"", "just some text\n", "HH|----|\n", "FT|x-x-|\n", "1 + 2 + 3 + 4 +\n"}) {
    const Parsed p = parse(tab);
    EXPECT_EQ(p.status, -1) << tab;
    EXPECT_TRUE(p.groove.hits.empty()) << tab;
    EXPECT_NE(p.messages.find(error), std::string::npos) << tab << "\n" << p.messages;
  }
}

}  // namespace
}  // namespace drumtest

namespace drumtest {
namespace {

// Hits past the 10-second buffer are counted for the cut warning but not kept,
// whether they fall in a later pass or inside the pass that crosses the end.
TEST(TabLength, HitsPastTheBufferAreCountedNotKept) {
  struct Case {
    const char* rule;
    std::string tab;
    size_t kept;
    int64_t dropped;
    int64_t length;
  };
  const Case cases[] = {
      {"repeats past the end", "BD|x---| x24\n", 20, 4, 529200},
      {"one long line past the end", "BD|" + std::string(96, 'x') + "|\n", 80, 16, 529200},
      {"a long line repeated", "BD|" + std::string(96, 'x') + "| x3\n", 80, 208, 3 * 529200},
  };
  for (const Case& c : cases) {
    Groove groove;
    MemoryStream err;
    ASSERT_EQ(drumrender::parse_tab(c.tab.data(), c.tab.size(), {}, {"t.tab", err.stream}, &groove), 0);
    EXPECT_EQ(groove.hits.size(), c.kept) << c.rule;
    EXPECT_EQ(groove.dropped, c.dropped) << c.rule;
    EXPECT_EQ(groove.length, c.length) << c.rule;
    EXPECT_EQ(groove.cut_line, 1) << c.rule;
  }
  MemoryStream out;
  MemoryStream err;
  Groove groove;
  const std::string tab = "HH|x-x-|\nBD|x---| x24\n";
  ASSERT_EQ(drumrender::parse_tab(tab.data(), tab.size(), {}, {"t.tab", err.stream}, &groove), 0);
  ASSERT_EQ(drumrender::write_score(groove, false, {"t.tab", err.stream}, out.stream), 0);
  EXPECT_EQ(err.text(), "t.tab:1: warning: the groove lasts 12 s; the score is cut to 10 s, losing the last 2 s (12 hits)\n");
}

}  // namespace
}  // namespace drumtest
