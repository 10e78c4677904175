// Realistic tabs, written the ways drummers post them (tests/import/tabs/), read
// as a drummer reads them: how many hits each drum plays, the len, the hits that
// show each tab's conventions (on their cells, accents louder, ghosts quieter),
// and every message, so nothing is dropped silently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "import/groove.h"
#include "import/import_fixture.h"
#include "import/tab.h"
#include "import/tab_lines.h"

namespace drumtest {
namespace {

// "kick 7, snare 4, hhc 16": the hits of each drum that plays, in the kit's order.
std::string counts(const drumrender::Groove& groove) {
  int n[drumrender::kDrumCount] = {};
  for (const drumrender::Hit& hit : groove.hits) ++n[static_cast<int>(hit.drum)];
  std::string s;
  for (int d = 0; d < drumrender::kDrumCount; ++d) {
    if (n[d] == 0) continue;
    const std::string drum = drum_name(static_cast<drumrender::Drum>(d));
    s += (s.empty() ? "" : ", ") + drum + " " + std::to_string(n[d]);
  }
  return s;
}

TEST(TabFixtures, EachTabReadsAsADrummerReadsIt) {
  struct Case {
    const char* file;
    const char* counts;
    int64_t length;
    std::vector<const char*> hits;   // "drum sample level", each among the groove's hits
    const char* messages;            // everything said, the file named by its base name
  };
  const Case cases[] = {
      // 120 BPM: sixteenths of 5512.5 samples; the crash on the one, kick on 4e of bar 2.
      {"basic-rock.tab", "kick 7, snare 4, hhc 16, crash 1", 176400,
       {"crash 0 0.7", "snare 22050 0.7", "snare 66150 0.7", "kick 165375 0.7"},
       "basic-rock.tab:5:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"},
      // q = 96 (6890.625 a sixteenth), two columns a cell under the count line:
      // accents under the beats, ghost notes in brackets, an open hat on 4e.
      {"funk-ghosts.tab", "kick 4, snare 5, hhc 15, hho 1", 110250,
       {"hhc 0 1", "kick 0 1", "snare 27562 1", "kick 55125 1", "hhc 82687 1", "hhc 6890 0.7", "snare 41343 0.3",
        "snare 62015 0.3", "snare 75796 0.7", "snare 96468 0.3", "hho 96468 0.7"},
       "funk-ghosts.tab:5:6: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"},
      // 80 BPM triplets: 11,025 samples a cell, 132,300 a bar.
      {"shuffle-triplets.tab", "kick 5, snare 7, ride 16", 264600,
       {"ride 0 0.7", "ride 22050 0.7", "ride 33075 0.7", "snare 33075 0.3", "snare 66150 0.7", "kick 242550 0.7"},
       "shuffle-triplets.tab:3:7: note: 12 cells a bar of 4/4: 3 cells a beat (triplets)\n"},
      // 3/4 at 90: bars of 88,200 samples, sixteenths of 7350.
      {"waltz.tab", "kick 3, snare 4, hhc 12", 176400,
       {"snare 29400 0.7", "snare 58800 0.7", "kick 88200 0.7", "kick 147000 0.7"},
       "waltz.tab:4:4: note: 12 cells a bar of 3/4: 4 cells a beat (sixteenths)\n"},
      // 6/8 at 60 dotted quarters: two beats, 88,200 samples a bar; the crash that
      // ends it rings 2 s.
      {"ballad-68.tab", "kick 4, snare 2, hhc 12, crash 1", 264600,
       {"snare 44100 0.7", "kick 147000 0.7", "crash 176400 0.7", "kick 176400 0.7"},
       "ballad-68.tab:3:11: note: 12 cells a bar of 6/8: 6 cells a beat (sixteenths)\n"},
      // Two columns a sixteenth at 100 BPM: 6615 samples a cell.
      {"wide-cells.tab", "kick 3, snare 2, hhc 8", 105840,
       {"hhc 13230 0.7", "snare 26460 0.7", "kick 39690 0.7", "kick 52920 0.7", "snare 79380 0.7"},
       "wide-cells.tab:4:5: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"},
      // Spaces between beats; the middle bar is %; 110 BPM, 96,218.18 samples a bar.
      {"grouped-beats.tab", "kick 9, snare 8, hhc 23, hho 1", 288654,
       {"hhc 96218 0.7", "snare 120272 0.7", "kick 96218 0.7", "hho 276627 0.7", "snare 282640 0.7"},
       "grouped-beats.tab:4:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"},
      // |: four bars :| x2, then a fill with x2 under it, at 128 BPM (82,687.5 a bar):
      // a flam's grace note 30 ms early at a third, the last accent of the fill.
      {"repeats.tab", "kick 26, snare 42, hhc 60, crash 2", 826875,
       {"crash 0 0.7", "crash 330750 0.7", "snare 298419 0.233333", "snare 299742 0.7", "snare 811371 1"},
       "repeats.tab:3:8: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "repeats.tab:5:71: note: drags and rolls ('d', 'r') are played as their main hit\n"
       "repeats.tab: note: the groove lasts 18.750 s: drumrender plays its first 10 s, drumscore render all of it\n"},
      // Names written out at 140 BPM (4725 a sixteenth): the foot hat softer, the ride bell.
      {"names.tab", "kick 3, snare 2, hhc 2, crash 1, ride 7", 75600,
       {"hhc 18900 0.4", "hhc 56700 0.4", "ride 18900 0.7", "kick 14175 0.7", "kick 37800 0.7"},
       "names.tab:4:12: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "names.tab:8:1: warning: the kit has no floor tom: line 'Floor Tom' is left out\n"
       "names.tab:9:1: warning: the kit has no cowbell: line 'Cowbell' is left out\n"},
      // 150 BPM (4410 samples a sixteenth), CHH and OHH: accent lines over the
      // system, between its lines and under it accent every line of it; the tom
      // line, its second bar drawn half as long, is left out and not said to be
      // padded.
      {"accents-between.tab", "kick 5, snare 6, hhc 15, hho 1", 141120,
       {"hhc 0 1", "snare 17640 1", "kick 44100 0.7", "hhc 70560 1", "kick 70560 1", "hhc 88200 0.7",
        "snare 88200 0.7", "hhc 123480 1", "snare 123480 1", "hho 132300 0.7"},
       "accents-between.tab:4:6: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "accents-between.tab:8:1: warning: the kit has no tom: line 'T1' is left out\n"},
      // A byte-order mark, CR LF, `H:` and a tab before the cells, x2 at the end.
      {"crlf-bom.tab", "kick 4, snare 4, hhc 16", 211680,
       {"hhc 0 0.7", "snare 26460 0.7", "kick 52920 0.7", "kick 105840 0.7"},
       "crlf-bom.tab:4:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"},
      // 100 BPM, a bar of 7/8 (92,610 samples), then 120 BPM.
      {"tempo-change.tab", "kick 10, snare 8, hhc 31", 392490,
       {"snare 238140 0.7", "snare 277830 0.7", "kick 304290 0.7", "snare 326340 0.7"},
       "tempo-change.tab:2:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "tempo-change.tab:7:4: note: 14 cells a bar of 7/8: 4 cells a beat (sixteenths)\n"},
      // Headings, a legend, lyrics and "play 2 times" are text; a typo, a tom and
      // cells without a label are said; the crash of the outro is choked.
      {"messy.tab", "kick 6, snare 5, hhc 15, crash 2", 264600,
       {"snare 38587 0.3", "crash 176400 0.7", "kick 176400 0.7"},
       "messy.tab:8:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "messy.tab:18:11: warning: unknown cell character 'Q' read as a rest\n"
       "messy.tab:20:1: warning: the kit has no tom: line 'Tom' is left out\n"
       "messy.tab:21:1: warning: these cells have no instrument label: the line is left out\n"
       "messy.tab:24:12: note: '#' chokes the cymbal: it makes no new hit\n"},
      // Intro, the verse x4, a crash ending: 26.4 s at 100 BPM, all of it written.
      {"whole-song.tab", "kick 31, snare 22, hhc 74, hho 4, crash 2", 1164240,
       {"hho 1045170 0.7", "crash 1058400 0.7", "kick 1058400 0.7"},
       "whole-song.tab:4:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "whole-song.tab: note: the groove lasts 26.400 s: drumrender plays its first 10 s, drumscore render all of "
       "it\n"},
      // A lesson page at 92 BPM (7190.2 samples a sixteenth): a bass riff that takes
      // no time, a groove x2 from its heading whose accents fall on the snare's
      // backbeat past its (o) ghosts, `:` lines with a comment and Repeat 3x under
      // them, a fill a beat between bar lines that ends on the whole bar.
      {"lesson-page.tab", "kick 20, snare 26, hhc 44", 690260,
       {"hhc 0 1", "kick 0 1", "snare 14380 0.3", "snare 28760 1", "snare 86282 1", "snare 143804 1",
        "snare 258847 0.7", "hhc 589597 0.4", "snare 631416 0.233333", "snare 632739 0.7", "snare 647119 0.7",
        "snare 661500 1"},
       "lesson-page.tab:5: warning: most lines of this system name no instrument and none plays a hit: it is left "
       "out and takes no time\n"
       "lesson-page.tab:5:1: warning: unknown instrument 'G': the line is left out\n"
       "lesson-page.tab:6:1: warning: unknown instrument 'D': the line is left out\n"
       "lesson-page.tab:6:8: warning: unknown cell character '5' (and others) read as rests\n"
       "lesson-page.tab:7:1: warning: unknown instrument 'A': the line is left out\n"
       "lesson-page.tab:7:5: warning: unknown cell character '3' (and others) read as rests\n"
       "lesson-page.tab:8:1: warning: unknown instrument 'E': the line is left out\n"
       "lesson-page.tab:8:3: warning: unknown cell character '0' read as a rest\n"
       "lesson-page.tab:12:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "lesson-page.tab:23:9: note: a bar of 4 cells fits no usual grid of 4/4: read as 4 cells a beat\n"
       "lesson-page.tab:24:21: note: drags and rolls ('d', 'r') are played as their main hit\n"
       "lesson-page.tab: note: the groove lasts 15.652 s: drumrender plays its first 10 s, drumscore render all of "
       "it\n"},
  };
  const std::string dir = std::string(DRUMRENDER_SOURCE_DIR) + "/tests/import/tabs/";
  for (const Case& c : cases) {
    const std::string text = read_file(dir + c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    MemoryStream err;
    drumrender::Groove groove;
    ASSERT_EQ(drumrender::parse_tab(text.data(), text.size(), {}, {c.file, err.stream}, &groove), 0) << c.file;
    // Through the writer, as the verb does, for its note on the length.
    MemoryStream score;
    ASSERT_EQ(drumrender::write_score(groove, false, {c.file, err.stream}, score.stream), 0);
    EXPECT_EQ(counts(groove), c.counts) << c.file;
    EXPECT_EQ(groove.length, c.length) << c.file;
    const std::string all = ", " + describe(groove) + ",";
    for (const char* hit : c.hits) {
      EXPECT_NE(all.find(", " + std::string(hit) + ","), std::string::npos) << c.file << ": no " << hit;
    }
    EXPECT_EQ(err.text(), c.messages) << c.file;
  }
}

// The cheap look that spares the tab reader most of a score's lines never turns a
// tab line away: every line of every fixture, and each with its `|` and `:` made
// blanks (so that the unseparated forms are tried too), cut at every blank.
TEST(TabFixtures, TheCheapLookKeepsEveryLineTheReaderTakes) {
  const std::string dir = std::string(DRUMRENDER_SOURCE_DIR) + "/tests/import/tabs/";
  const char* const files[] = {"accents-between.tab", "ballad-68.tab", "basic-rock.tab", "crlf-bom.tab",
                               "funk-ghosts.tab", "grouped-beats.tab", "lesson-page.tab", "messy.tab",
                               "names.tab", "repeats.tab"};
  std::vector<std::string> lines = {"HH  x-x-x-x-", "Bass Drum o---o---", "BD x x", "s_bd -1 -2 -3",
                                    "s_bd0 0 100 1", "SD   o-o-  x2", "Snare\to---o---"};
  for (const char* file : files) {
    const std::string text = read_file(dir + file);
    ASSERT_FALSE(text.empty()) << file;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      std::string unseparated = line;
      for (char& c : unseparated) {
        if (c == '|' || c == ':') c = ' ';
      }
      lines.push_back(unseparated);
      for (size_t blank = unseparated.find(' '); blank != std::string::npos; blank = unseparated.find(' ', blank + 1)) {
        lines.push_back(unseparated.substr(0, blank));
      }
      at = end + 1;
    }
  }
  size_t tabs = 0;
  size_t spared = 0;
  for (const std::string& line : lines) {
    std::vector<drumrender::BarSpan> pool;
    drumrender::TabLine tab;
    drumrender::LineProblem problem;
    const auto end = static_cast<uint32_t>(line.size());
    const bool is_tab = drumrender::read_tab_line(line.data(), 0, end, 1, &pool, &tab, &problem) ==
                        drumrender::LineRead::kTab;
    const bool may = drumrender::may_read_as_tab_line(line.data(), 0, end);
    EXPECT_TRUE(may || !is_tab) << "`" << line << "`";
    tabs += is_tab ? 1 : 0;
    spared += may ? 0 : 1;
  }
  EXPECT_GT(tabs, 100U);  // the unseparated forms are read as tab lines too
  EXPECT_GT(spared, 100U);
  EXPECT_FALSE(drumrender::may_read_as_tab_line("s_bd0 0 100 1", 0, 13));
}

}  // namespace
}  // namespace drumtest
