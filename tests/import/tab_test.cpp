// The drum tab reader: which hits each tab convention gives, at which samples and
// levels, the len of a tab, and the warnings and notes it prints.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "import/groove.h"
#include "import/import_fixture.h"
#include "import/tab.h"

namespace drumtest {
namespace {

using drumrender::Groove;
using drumrender::TabOptions;

// The outcome of one reader run: the return code, the groove it filled and everything it printed.
// The three are kept together so a failing case can show the messages beside the wrong hits.
struct Parsed {
  int status;
  Groove groove;
  std::string messages;
};

// Runs the reader on a tab held in a string. The file name handed over is `t.tab`, which is why
// every expected message in these tests begins with it. Without options the reader gets a default
// TabOptions, so tempo and grid come from the text or from the reader's own defaults.
Parsed parse(const std::string& text, TabOptions options = {}) {
  MemoryStream err;
  Parsed p;
  // The length goes along with the pointer, so an empty string is a valid input of 0 bytes;
  // TabMessages relies on that.
  p.status = drumrender::parse_tab(text.data(), text.size(), options, {"t.tab", err.stream}, &p.groove);
  // Read only after parse_tab has returned, so the text holds all that the run printed.
  p.messages = err.text();
  return p;
}

// Options as `--bpm` sets them. The value and its flag go together: the flag marks the tempo as
// asked for, and it then beats one in the text. With `tempo 100` in the file and bpm(60) here, a
// sixteenth lasts 44100 / 4 = 11025 samples, as one of the cases below expects.
TabOptions bpm(double tempo) {
  TabOptions o;
  o.bpm = tempo;
  o.bpm_given = true;
  return o;
}

// Options as `--steps-per-beat` sets them. The tempo is left alone, so at 120 BPM steps(3) makes a
// cell 22050 / 3 = 7350 samples and steps(4) makes it 5512.5. A grid given this way also beats the
// one the bar's cell count suggests.
TabOptions steps(int cells_a_beat) {
  TabOptions o;
  o.steps_per_beat = cells_a_beat;
  o.steps_given = true;
  return o;
}

// 120 BPM: a quarter note is 22,050 samples. Bars of 16 cells (and bars that fit no
// grid, such as the short ones here) are sixteenths of 5512.5 samples: cell n
// starts at floor(5512.5 n): 0, 5512, 11025, 16537, 22050.
TEST(TabConventions, EachConventionGivesItsHits) {
  // One convention: a tab, the options to read it with, and the complete list of hits it must
  // give. Each hit is written as drum, sample, level. The list is compared as one string, so an
  // extra hit, a missing one or a changed order fails. Hits on the same sample stand in the order
  // of their lines in the tab.
  struct Case {
    const char* rule;
    std::string tab;
    TabOptions options;
    const char* hits;
  };
  const TabOptions plain;
  // Shared by the bars that draw the same four beats on different grids. The beat always lands on
  // 22050: 4 cells of 5512.5 in a bar of 16, 3 of 7350 in a bar of 12, 2 of 11025 in a bar of 8, 6
  // of 3675 in a bar of 24 and 8 of 2756.25 in a bar of 32.
  const char* const quarters = "kick 0 0.7, kick 22050 0.7, kick 44100 0.7, kick 66150 0.7";
  // A bar takes the time of the cells drawn, not of a whole 4/4 bar: `|:x---:|` comes round again
  // after 4 * 5512.5 = 22050 samples. The flam in `--f-` has its main hit on cell 2, at 11025; its
  // grace note comes 30 ms, or 1323 samples, sooner, at 9702, with level 0.7 / 3 = 0.233333. Under
  // counts three columns apart, the x in column 30 is cell 10 of 12, so it falls at 10 * 7350 =
  // 73500.
  const Case cases[] = {
      // Lines, bars and cells.
      {"a | line, one hit a cell", "HH|x-x-|\n", plain, "hhc 0 0.7, hhc 11025 0.7"},
      {"a : line without closing bar", "BD: o-o-\n", plain, "kick 0 0.7, kick 11025 0.7"},
      {"every rest cell", "S|-._x|\n", plain, "snare 16537 0.7"},
      {"bar lines are not cells, || closes", "HH|x-|x-||\n", plain, "hhc 0 0.7, hhc 11025 0.7"},
      {"a last bar without its closing line", "HH|x-|x-\n", plain, "hhc 0 0.7, hhc 11025 0.7"},
      {"blanks between the label and the cells", "HH  x-x-|\nBass Drum x---|\n", plain,
       "hhc 0 0.7, kick 0 0.7, hhc 11025 0.7"},
      {"a bar line before a known label frames it", "|HH|x-x-|\n|BD|x---|\n", plain,
       "hhc 0 0.7, kick 0 0.7, hhc 11025 0.7"},
      {"a section name before a known label is text", "Intro:  HH|x-x-|\n        BD|x---|\n", plain,
       "hhc 0 0.7, kick 0 0.7, hhc 11025 0.7"},
      {"text after the closing bar line is a comment", "HH|x-x-|  <- hats\n", plain, "hhc 0 0.7, hhc 11025 0.7"},
      {"words after the cells of a : line are a comment", "SD: ----x---  (rim on 3)\nBD: x--- x---  kick\n", plain,
       "kick 0 0.7, snare 44100 0.7, kick 44100 0.7"},
      {"accents and ghosts", "SD|xXgO|\n", plain, "snare 0 0.7, snare 5512 1, snare 11025 0.3, snare 16537 1"},
      {"o on a hi-hat line is an open hat", "HH|xoO-|\n", plain, "hhc 0 0.7, hho 5512 0.7, hho 11025 1"},
      {"o elsewhere is a hit", "OH|o-x-|\n", plain, "hho 0 0.7, hho 11025 0.7"},
      {"the foot hat is softer", "Hf|xXg|\n", plain, "hhc 0 0.4, hhc 5512 0.7, hhc 11025 0.3"},
      {"blocks follow each other", "HH|x-|\n\nBD|x-|\n", plain, "hhc 0 0.7, kick 11025 0.7"},
      {"shorter lines are padded", "HH|xxxx|\nBD|x|\n", plain,
       "hhc 0 0.7, kick 0 0.7, hhc 5512 0.7, hhc 11025 0.7, hhc 16537 0.7"},
      {"a line left out does not lengthen the bars of the lines that play", "HH|x-x-|x-x-|\nFT|------|------|\n",
       plain, "hhc 0 0.7, hhc 11025 0.7, hhc 22050 0.7, hhc 33075 0.7"},
      {"but a bar that only a line left out writes keeps its time", "HH|x-x-|\nFT|----|xxxx|\n\nBD|x---|\n", plain,
       "hhc 0 0.7, hhc 11025 0.7, kick 44100 0.7"},
      {"a line drawn without an inner bar line is split at the others'",
       "CR|x-------x-------|\nHH|x-------|x-------|\n", plain,
       "crash 0 0.7, hhc 0 0.7, crash 88200 0.7, hhc 88200 0.7"},
      // (1) Ghost notes in brackets: three characters, one cell.
      {"(o) and (x) are ghost notes", "SD|x(o)(x)-|\n", plain, "snare 0 0.7, snare 5512 0.3, snare 11025 0.3"},
      {"(o) on a hi-hat line is a ghost open hat", "HH|(o)x|\n", plain, "hho 0 0.3, hhc 5512 0.7"},
      {"brackets lined up with the other lines' cells are rests around the ghost", "HH|xxxxxx|\nSD|-(o)-x|\n",
       plain, "hhc 0 0.7, hhc 5512 0.7, hhc 11025 0.7, snare 11025 0.3, hhc 16537 0.7, hhc 22050 0.7, "
       "hhc 27562 0.7, snare 27562 0.7"},
      // (2) Accents: lines of marks over or under a system, and AC lines.
      {"> and ^ over a system accent their columns", "   > ^\nHH|xxxx|\nBD|o-o-|\n", plain,
       "hhc 0 1, kick 0 1, hhc 5512 0.7, hhc 11025 1, kick 11025 1, hhc 16537 0.7"},
      {"A under a system", "HH|xxxx|\n    A\n", plain, "hhc 0 0.7, hhc 5512 1, hhc 11025 0.7, hhc 16537 0.7"},
      {"an A over no cell is a section name", "A\nHH|xx|\n", plain, "hhc 0 0.7, hhc 5512 0.7"},
      {"a mark over a % bar accents the cell it repeats", "BD|x-x-| %  |\n          >\n", plain,
       "kick 0 0.7, kick 11025 0.7, kick 22050 0.7, kick 33075 1"},
      {"a mark accents its step on a line whose (o) shifts the columns", "       >\nHH|xxxxxxxx|\nSD|(o)---x---|\n",
       steps(4), "hhc 0 0.7, snare 0 0.3, hhc 5512 0.7, hhc 11025 0.7, hhc 16537 0.7, hhc 22050 1, snare 22050 1, "
       "hhc 27562 0.7, hhc 33075 0.7, hhc 38587 0.7"},
      {"a mark between the lines of a system accents its step on all of them", "HH|xxxx|\n    >\nSD|-x-x|\nBD|x-x-|\n",
       plain, "hhc 0 0.7, kick 0 0.7, hhc 5512 1, snare 5512 1, hhc 11025 0.7, kick 11025 0.7, hhc 16537 0.7, "
       "snare 16537 0.7"},
      {"a mark over a label the system has again is over the next system", "HH|xx|\n    >\nHH|xx|\n", plain,
       "hhc 0 0.7, hhc 5512 0.7, hhc 11025 0.7, hhc 16537 1"},
      {"an A between two lines and over no cell is a section name", "HH|xx|\nA\nHH|xx|\n", plain,
       "hhc 0 0.7, hhc 5512 0.7, hhc 11025 0.7, hhc 16537 0.7"},
      {"an accent line accents its steps", "AC|x---|\nHH|x-x-|\nBD|g---|\n", plain, "hhc 0 1, kick 0 1, hhc 11025 0.7"},
      // (3) A count line whose counts stand two columns apart makes cells two wide.
      {"two characters a cell under 1 e + a", "   1 e + a\nHH|x   x   |\n", plain, "hhc 0 0.7, hhc 11025 0.7"},
      {"three characters a cell under counts three apart",
       "   1  &  a  2  &  a  3  &  a  4  &  a\nBD|x--------x--------x--------x--x-----|\n"
       "SD|(o)------x--------------------------|\n",
       plain, "kick 0 0.7, snare 0 0.3, kick 22050 0.7, snare 22050 0.7, kick 44100 0.7, kick 66150 0.7, kick 73500 0.7"},
      {"without the count line a character a cell", "HH|x   x   |\n", plain, "hhc 0 0.7, hhc 44100 0.7"},
      {"a count line that does not fit is a heading", "   1 + 2 +\nHH|xxxx|\n", plain,
       "hhc 0 0.7, hhc 5512 0.7, hhc 11025 0.7, hhc 16537 0.7"},
      {"--steps-per-beat counting other cells than the count line", "   1 + 2 +\nHH|x-x-x-x-|\n", steps(4),
       "hhc 0 0.7, hhc 11025 0.7, hhc 22050 0.7, hhc 33075 0.7"},
      // (4) Repeats.
      {"% repeats the line's bar before", "BD|x-x-|%|\n", plain,
       "kick 0 0.7, kick 11025 0.7, kick 22050 0.7, kick 33075 0.7"},
      {"% among rests repeats the bar before too", "BD|x-x-|--%-|\n", plain,
       "kick 0 0.7, kick 11025 0.7, kick 22050 0.7, kick 33075 0.7"},
      {"% at a system's start repeats the label's last bar", "BD|x-x-|\n\nBD| % |\n", plain,
       "kick 0 0.7, kick 11025 0.7, kick 22050 0.7, kick 33075 0.7"},
      {"|: :| plays twice", "BD|:x---:|\n", plain, "kick 0 0.7, kick 22050 0.7"},
      {"|: :| x3 plays three times", "BD|:x---:| x3\n", plain, "kick 0 0.7, kick 22050 0.7, kick 44100 0.7"},
      {"a section inside a line", "BD|x---|:o---|o-o-:|\n", plain,
       "kick 0 0.7, kick 22050 0.7, kick 44100 0.7, kick 55125 0.7, kick 66150 0.7, kick 88200 0.7, "
       "kick 99225 0.7"},
      {"a section across systems", "BD|:x---|\n\nSD|x---:|\n", plain,
       "kick 0 0.7, snare 22050 0.7, kick 44100 0.7, snare 66150 0.7"},
      {"x2 repeats the block", "BD|x-| x2\n", plain, "kick 0 0.7, kick 11025 0.7"},
      {"(x3) repeats the block", "HH|x-|\nBD|x-|(x3)\n", plain,
       "hhc 0 0.7, kick 0 0.7, hhc 11025 0.7, kick 11025 0.7, hhc 22050 0.7, kick 22050 0.7"},
      {"x2 on the line under a block", "BD|x---|\nx2\n", plain, "kick 0 0.7, kick 22050 0.7"},
      {"Repeat 3x on the line under a block", "BD|x---|\n(Repeat 3x)\n", plain,
       "kick 0 0.7, kick 22050 0.7, kick 44100 0.7"},
      {"a heading that ends with x2 repeats the system under it", "[Chorus] x2\n\nBD|x---|\n", plain,
       "kick 0 0.7, kick 22050 0.7"},
      {"a line ending with x2 right under a system is about it", "BD|x---|\nlast time x2\nSD|x---|\n", plain,
       "kick 0 0.7, snare 22050 0.7"},
      // (5) Cells a beat from the cells of a bar, or --steps-per-beat.
      {"16 cells are sixteenths", "BD|x---x---x---x---|\n", plain, quarters},
      {"12 cells are triplets", "BD|x--x--x--x--|\n", plain, quarters},
      {"8 cells are eighths", "BD|x-x-x-x-|\n", plain, quarters},
      {"24 cells are sixteenth triplets", "BD|x-----x-----x-----x-----|\n", plain, quarters},
      {"32 cells are thirty-seconds", "BD|x-------x-------x-------x-------|\n", plain, quarters},
      {"12 cells of 3/4 are sixteenths", "3/4\nBD|x---x---x---|\n", plain,
       "kick 0 0.7, kick 22050 0.7, kick 44100 0.7"},
      // A BPM counts quarter notes, but dotted quarters in 6/8 and 12/8 (22,050
      // samples at 120 here); `q =` always counts quarter notes.
      {"6 cells of 6/8 are eighths, 120 dotted quarters a minute", "Time: 6/8\nBD|x--x--|\n", plain,
       "kick 0 0.7, kick 22050 0.7"},
      {"12 cells of 12/8 are eighths", "12/8\nBD|x--x--x--x--|\n", plain,
       "kick 0 0.7, kick 22050 0.7, kick 44100 0.7, kick 66150 0.7"},
      {"14 cells of 7/8 are sixteenths", "Time: 7/8\nBD|x-x-x-x-x-x-x-|\n", plain,
       "kick 0 0.7, kick 11025 0.7, kick 22050 0.7, kick 33075 0.7, kick 44100 0.7, kick 55125 0.7, "
       "kick 66150 0.7"},
      {"q = counts quarter notes in 6/8", "6/8 q = 120\nBD|x--x--|\n", plain, "kick 0 0.7, kick 33075 0.7"},
      {"--steps-per-beat 3", "BD|xxx|\n", steps(3), "kick 0 0.7, kick 7350 0.7, kick 14700 0.7"},
      {"--steps-per-beat wins over the bar", "BD|x-x-x-x-|\n", steps(4),
       "kick 0 0.7, kick 11025 0.7, kick 22050 0.7, kick 33075 0.7"},
      // (6) Tempo anywhere in a line; the later one from there; --bpm over all. At 96
      // BPM a quarter note is 27,562.5 samples; eight cells a bar are eighths.
      {"Tempo: 96 bpm", "Tempo: 96 bpm\nBD|x---x---x---x---|\n", plain,
       "kick 0 0.7, kick 27562 0.7, kick 55125 0.7, kick 82687 0.7"},
      {"96 BPM in a title", "Song (live) - 96 BPM\nBD|x---x---|\n", plain, "kick 0 0.7, kick 55125 0.7"},
      {"bpm=96", "bpm=96\nBD|x---x---|\n", plain, "kick 0 0.7, kick 55125 0.7"},
      {"Tempo - 96, and 96 bpm - 4/4", "Tempo - 96\nBD|x---x---|\n96 bpm - 4/4\nBD|x---x---|\n", plain,
       "kick 0 0.7, kick 55125 0.7, kick 110250 0.7, kick 165375 0.7"},
      {"q = 96", "q = 96\nBD|x---x---|\n", plain, "kick 0 0.7, kick 55125 0.7"},
      {"a quarter-note sign", "\xE2\x99\xA9 = 96\nBD|x---x---|\n", plain, "kick 0 0.7, kick 55125 0.7"},
      {"a later tempo line", "BD|xx|\nbpm: 60\nBD|xx|\n", plain,
       "kick 0 0.7, kick 5512 0.7, kick 11025 0.7, kick 22050 0.7"},
      {"--bpm wins over the file's tempo", "tempo 100\nBD|xx|\n", bpm(60), "kick 0 0.7, kick 11025 0.7"},
      {"an odd tempo lands on the truncated sample", "BD|x--x|\n", bpm(90), "kick 0 0.7, kick 22050 0.7"},
      // (8) Spaces that only group cells.
      {"spaces between groups are not cells", "HH|x-x- x-x-|\nSD|---- x---|\n", plain,
       "hhc 0 0.7, hhc 22050 0.7, hhc 44100 0.7, snare 44100 0.7, hhc 66150 0.7"},
      {"runs of blanks in the same places of every line are layout", "HH|x x x x  x x x x|\nBD|o . . .  o o . .|\n",
       plain, "hhc 0 0.7, kick 0 0.7, hhc 11025 0.7, hhc 22050 0.7, hhc 33075 0.7, hhc 44100 0.7, kick 44100 0.7, "
       "hhc 55125 0.7, kick 55125 0.7, hhc 66150 0.7, hhc 77175 0.7"},
      {"unless without them the bar fits no grid", "HH|x   x   x   x   |\nBD|o   o   o   o   |\n", plain,
       "hhc 0 0.7, kick 0 0.7, hhc 22050 0.7, kick 22050 0.7, hhc 44100 0.7, kick 44100 0.7, hhc 66150 0.7, "
       "kick 66150 0.7"},
      {"a line left out does not decide how the spaces read", "HH|x-x- x-x-|\nFT|---------|\nSD|---- x---|\n", plain,
       "hhc 0 0.7, hhc 22050 0.7, hhc 44100 0.7, snare 44100 0.7, hhc 66150 0.7"},
      {"but with one line that plays the lines left out line it up", "SD|-(o)-x|\nFT|------|\n", plain,
       "snare 11025 0.3, snare 27562 0.7"},
      {"spaces where the lines disagree are rests", "HH|x x x x |\nSD|  x   x |\n", plain,
       "hhc 0 0.7, hhc 22050 0.7, snare 22050 0.7, hhc 44100 0.7, hhc 66150 0.7, snare 66150 0.7"},
      // (9) Byte-order mark, CR LF, tabs.
      {"BOM, CR LF and a tab before the bar", "\xEF\xBB\xBFHH\t|x-x-|\r\nSD|-x|\r\n", plain,
       "hhc 0 0.7, snare 5512 0.7, hhc 11025 0.7"},
      // (10) Bell, choke, flam, drag and roll.
      {"the ride bell is a ride hit", "Ride|b-x-|\n", plain, "ride 0 0.7, ride 11025 0.7"},
      {"# on a cymbal chokes it", "CR|x-#-|\n", plain, "crash 0 0.7"},
      {"# elsewhere is a hit", "SD|#---|\n", plain, "snare 0 0.7"},
      {"a flam is a grace note 30 ms early at a third", "SD|--f-|\n", plain, "snare 9702 0.233333, snare 11025 0.7"},
      {"drags and rolls play their hit", "SD|d-r-|\n", plain, "snare 0 0.7, snare 11025 0.7"},
      // (11) Text between systems is text.
      {"text between systems", "Verse\nplay 2 times\nBD|x-|\nNote: softly\n\nGroove: funky\n", plain, "kick 0 0.7"},
      {"a guitar tab among the systems takes no time", "e|---0---|\nB|--------|\nG|---2---|\nD|--------|\n\nBD|x-|\n",
       plain, "kick 0 0.7"},
      {"a counting line ends the block", "HH|x-x-|\n  1 + 2 +\nBD|x---|\n", plain,
       "hhc 0 0.7, hhc 11025 0.7, kick 22050 0.7"},
  };
  // Each case is a fresh run, so no tempo, label or repeat carries over from the one before. The
  // checks are EXPECT, so one broken rule does not hide the others.
  for (const Case& c : cases) {
    const Parsed p = parse(c.tab, c.options);
    // Leaving lines out is not a failure: the guitar tab and the floor tom cases still return 0,
    // because some other line plays a hit.
    EXPECT_EQ(p.status, 0) << c.rule;
    // The messages are printed to explain a failure but not compared; TabMessages pins their
    // wording.
    EXPECT_EQ(describe(p.groove), c.hits) << c.rule << "\n" << p.messages;
  }
}

// Tries every spelling of a label in a tab of a single hit, so that the drum of that hit shows how
// the label was understood.
TEST(TabConventions, EveryLabelNamesItsDrum) {
  struct Case {
    std::vector<const char*> labels;
    const char* drum;
  };
  // Short labels lie close together, so a new one can take over another's meaning: `C` is a crash
  // but `CH` a closed hat, and `T`, `TA` and `TB` are the tambourine while `T1` and `TT` are toms,
  // which the kit lacks. The foot hat has a row of its own yet expects the same `hhc` as the
  // closed hat; only its level tells them apart, and the loop at the end of the test checks that.
  const Case cases[] = {
      {{"B", "BD", "K", "KD", "Kick", "Bass", "Bass Drum", "bass-drum", "KICK DRUM"}, "kick"},
      {{"S", "SD", "SN", "Sn", "Snare", "snare drum"}, "snare"},
      {{"H", "HH", "CH", "HC", "Hi-Hat", "HiHat", "Hat", "hi hat", "HH2", "Hi-Hat [closed]", "Closed HH", "CHH",
        "HHC", "HH Closed"},
       "hhc"},
      {{"HF", "FH", "Hi-Hat Foot", "hihat foot", "HH foot", "HH (foot)", "Pedal HH", "HH Pedal", "Foot HH"}, "hhc"},
      {{"OH", "HO", "Open Hat", "open-hat", "Open HH", "OHH", "HHO", "HH Open"}, "hho"},
      {{"C", "CC", "CR", "CY", "Cr", "Crash", "Crash 2", "Crash #1", "CR1", "Crash Cymbal", "Crash Cym", "Cym",
        "Cymbal"},
       "crash"},
      {{"R", "RD", "RC", "Rd", "Ride", "Ride Cymbal", "Ride Cym", "Ride Bell"}, "ride"},
      {{"T", "TB", "TA", "Tamb", "Tambourine", "Tamborine"}, "tamb"},
  };
  for (const Case& c : cases) {
    for (const char* label : c.labels) {
      const Parsed p = parse(std::string(label) + "|x|\n");
      // Must stop the test, not just record a failure: the next line reads hits[0], which does not
      // exist when the label was not recognised and its line was left out.
      ASSERT_EQ(p.groove.hits.size(), 1u) << label << "\n" << p.messages;
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(drum_name(p.groove.hits[0].drum), c.drum) << label;
    }
  }
  // The drum cannot show that a label was read as the foot hat, so the level does: a plain x there
  // is softer than the 0.7 of a closed hat. at(0) throws when there is no hit, which the test
  // framework reports as a failure, where [0] would be undefined.
  for (const char* label : {"Hi-Hat Foot|x|\n", "HH foot|x|\n", "Foot HH|x|\n"}) {
    EXPECT_EQ(parse(label).groove.hits.at(0).level, drumrender::kLevelFoot) << label;
  }
}

// The len is the end of the bar of the last hit (4/4 unless the tab says), or 2 s
// after a crash or an open hat that ends the tab; trailing empty bars are not kept.
TEST(TabLength, WholeBarsFromTheLastHit) {
  // A tab and the len it must get, in samples: 88200 is a bar of 4/4 at 120 BPM and also the 2 s
  // that a cymbal rings.
  struct Case {
    const char* rule;
    std::string tab;
    TabOptions options;
    int64_t length;
  };
  // Short bars add up before the end is rounded. Four bars of a beat each make 88200, and one
  // alone is stretched to 88200, but a pickup of 22050 followed by a whole bar gives 110250, since
  // the bar line is counted from the start of the whole bar. A ringing end is not rounded to a bar
  // line: the open hat on cell 14 starts at 77175, and 77175 + 88200 = 165375 is the len, short of
  // the second bar line at 176400.
  const Case cases[] = {
      {"one bar of 4/4", "HH|x-x-x-x-x-x-x-x-|\n", {}, 88200},
      {"a short bar ends on the whole bar", "HH|x-x-|\n", {}, 88200},
      {"repeats", "HH|x-x-x-x-x-x-x-x-| x4\n", {}, 4 * 88200},
      {"bars drawn a beat each end on the whole bar", "HH|x-x-|x-x-|x-x-|x-x-|\n", {}, 88200},
      {"a pickup bar before a whole one", "HH|x-x-|x-x-x-x-x-x-x-x-|\n", {}, 22050 + 88200},
      {"empty bars after the last hit", "BD|x---------------|----------------|\n", {}, 88200},
      {"a bar of 3/4", "3/4\nBD|x---x---x---|\n", {}, 66150},
      {"a bar of 6/8: two dotted quarters", "6/8\nBD|x-----------|\n", {}, 44100},
      {"a crash at the end rings 2 s", "BD|x-------X-------|\nCR|--------x-------|\n", {}, 44100 + 88200},
      {"an open hat at the end of a bar", "HH|x-x-x-x-x-x-x-o-|\n", {}, 77175 + 88200},
      {"a choked crash does not ring on", "CR|x---#-----------|\n", {}, 88200},
      {"a tempo of 100", "BD|x|\n", bpm(100), 105840},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.tab, c.options);
    // The messages go into the failure text because they include the note on the grid the reader
    // chose, often the reason for a wrong len.
    EXPECT_EQ(p.groove.length, c.length) << c.rule << "\n" << p.messages;
  }
}

// Compares the whole output of a run, so the wording, the order and the number of messages all
// count. A message that is repeated, or one that a case does not list, fails it.
TEST(TabMessages, WarningsAndNotesNameTheLineAndColumn) {
  struct Case {
    const char* rule;
    std::string tab;
    TabOptions options;
    const char* messages;
  };
  const TabOptions fixed = steps(4);   // no note on the grid
  // Lines and columns count from 1. In `HH|` plus 16 cells plus `|`, the second bar starts in
  // column 3 + 16 + 1 + 1 = 21, where the triplet note points. Missing instruments are reported
  // once whatever their case, so `t1` adds nothing after `T1`. In the guitar tab the line `B` gets
  // no warning because B is a label of the kick; the system is dropped since the other lines name
  // no drum and that one holds only rests.
  const Case cases[] = {
      {"one warning per missing instrument", "T1|x|\nBD|x|\nt1|x|\nXY|x|\n", fixed,
       "t.tab:1:1: warning: the kit has no tom: line 'T1' is left out\n"
       "t.tab:4:1: warning: unknown instrument 'XY': the line is left out\n"},
      {"toms, cowbell, clap, rim shot", "Floor Tom|x|\nCowbell|x|\nClap|x|\nRim Shot|x|\nTT|x|\nBD|x|\n", fixed,
       "t.tab:1:1: warning: the kit has no floor tom: line 'Floor Tom' is left out\n"
       "t.tab:2:1: warning: the kit has no cowbell: line 'Cowbell' is left out\n"
       "t.tab:3:1: warning: the kit has no clap: line 'Clap' is left out\n"
       "t.tab:4:1: warning: the kit has no rim shot: line 'Rim Shot' is left out\n"
       "t.tab:5:1: warning: the kit has no tom: line 'TT' is left out\n"},
      {"an unknown cell character reads as a rest", "SD|x-Z-|\n", fixed,
       "t.tab:1:6: warning: unknown cell character 'Z' read as a rest\n"},
      {"a line that cannot be read is left out", "HH|x-x-|\nSD: bass drum\n", fixed,
       "t.tab:2:6: warning: unknown cell character 'a': the line is left out\n"},
      {"a word before the bar line belongs to the label", "Snare roll|rrrr|\nBD|x---|\n", fixed,
       "t.tab:1:1: warning: unknown instrument 'Snare roll': the line is left out\n"},
      {"a system that names no instrument and plays nothing", "e|---0---|\nB|-------|\nG|---2---|\n\nBD|x---|\n", fixed,
       "t.tab:1: warning: most lines of this system name no instrument and none plays a hit: it is left out and "
       "takes no time\n"
       "t.tab:1:1: warning: unknown instrument 'e': the line is left out\n"
       "t.tab:1:6: warning: unknown cell character '0' read as a rest\n"
       "t.tab:3:1: warning: unknown instrument 'G': the line is left out\n"
       "t.tab:3:6: warning: unknown cell character '2' read as a rest\n"},
      {"a label too long to be one", "HH|x-x-|\nA very long label for the crash on the left|x---|\n", fixed,
       "t.tab:2:1: warning: the label is longer than 32 characters: the line is left out\n"},
      {"cells without a label", "HH|x-x-|\n\n  |x---|\n", fixed,
       "t.tab:3:1: warning: these cells have no instrument label: the line is left out\n"},
      {"cell counts that differ", "HH|xxxx|\nBD|xx|\nSD|xx|\n", fixed,
       "t.tab:2:4: warning: bar 1 of this line has 2 cells and its system's 4; the shorter bars are padded with "
       "rests\n"},
      {"a line left out is not the one padded", "HH|xxxx|\nTT|xx|\nSD|xx|\n", fixed,
       "t.tab:2:1: warning: the kit has no tom: line 'TT' is left out\n"
       "t.tab:3:4: warning: bar 1 of this line has 2 cells and its system's 4; the shorter bars are padded with "
       "rests\n"},
      {"bar counts that differ", "HH|xxxx|xxxx|\nBD|x---|\n", fixed,
       "t.tab:2:4: warning: this line has 1 bar and its system 2; the missing bars are rests\n"},
      {"a tempo out of range", "tempo 5000\nBD|x|\n", fixed,
       "t.tab:1: warning: tempo 5000 is outside 1 to 1000 BPM; ignored\n"},
      {"repeat counts that differ", "BD|x| x2\nSD|x| x3\n", fixed,
       "t.tab:2: warning: lines of this system give different repeat counts; it plays 3 times\n"},
      {"a repeat count over the limit", "BD|x| x20000\n", fixed, "t.tab:1: warning: repeat count capped at 10000\n"},
      {"a repeat under no system", "Intro\nx4\nBD|x|\n", fixed,
       "t.tab:2: warning: this repeat count is not right under a system: it is ignored\n"},
      {"an accent mark over no cell", "        >\nHH|xxxx|\n", fixed,
       "t.tab:1:9: warning: this accent mark is over no cell: it is ignored\n"},
      {"% with no bar before it", "BD|%|x---|\n", fixed,
       "t.tab:1:4: warning: '%' repeats no bar before it on this line: it is read as rests\n"},
      {"the grid read from the bars, once each",
       "HH|x-x-x-x-x-x-x-x-|x-x-x-x-x-x-x-x-|\n\nHH|x-x-x-x-x-x-x-x-|x--x--x--x--|\n", {},
       "t.tab:1:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n"
       "t.tab:3:21: note: 12 cells a bar of 4/4: 3 cells a beat (triplets)\n"},
      {"a bar that fits no grid", "3/4\nHH|x-x-x-x-x-|\n", {},
       "t.tab:2:4: note: a bar of 10 cells fits no usual grid of 3/4: read as 4 cells a beat\n"},
      {"a choke, said once", "CR|x-#-|\nCC|#---|\n", fixed,
       "t.tab:1:6: note: '#' chokes the cymbal: it makes no new hit\n"},
      {"drags and rolls, said once", "SD|-d-r|\nBD|r---|\n", fixed,
       "t.tab:1:5: note: drags and rolls ('d', 'r') are played as their main hit\n"},
      {"a clean tab with its grid given says nothing", "HH|x-x-|\nBD|x---|\n", fixed, ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.tab, c.options);
    // Each tab here keeps at least one line that plays, so warnings alone must leave the status at
    // 0.
    EXPECT_EQ(p.status, 0) << c.rule;
    EXPECT_EQ(p.messages, c.messages) << c.rule;
  }
}

// A tab without a single hit has its own status, whatever the reason: no text, prose, only rests,
// only a drum the kit lacks, only a count line, or only a byte-order mark.
TEST(TabMessages, NothingToPlayIsAnError) {
  const std::string error = "t.tab: error: no drum hits found (a tab line looks like 'HH|x-x-x-x-|')\n";
  for (const char* tab : {"", "just some text\n", "HH|----|\n", "FT|x-x-|\n", "1 + 2 + 3 + 4 +\n", "\xEF\xBB\xBF"}) {
    const Parsed p = parse(tab);
    EXPECT_EQ(p.status, drumrender::kTabNoHits) << tab;
    EXPECT_TRUE(p.groove.hits.empty()) << tab;
    // Searched for rather than compared, because other messages can come with it: the `FT` tab
    // also warns that the kit has no floor tom.
    EXPECT_NE(p.messages.find(error), std::string::npos) << tab << "\n" << p.messages;
  }
}

// A tab of 4 MB, every cell a hit, is written straight into the score: the child
// process that writes it grows by less than twice the text (holding its four
// million hits would take over 100 MB).
TEST(TabMemory, ALargeTabIsWrittenInMemoryNearItsSize) {
  // 400 lines of 10,005 bytes, 4,002,000 in all. A label that comes again starts a new system, so
  // the alternating HH and SD lines make 200 systems of two lines. The text is built before the
  // fork so that the child inherits it and its size is not counted as growth.
  std::string tab;
  for (int line = 0; line < 400; ++line) {
    tab += std::string(line % 2 == 0 ? "HH|" : "SD|") + std::string(10000, 'x') + "|\n";
  }
  // Carries the measured growth back to the test; an exit status has room for only 8 bits.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // ru_maxrss is a peak that never falls, so in the test process an earlier, larger test could
  // hide the growth. A forked child starts its own count.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // Discards both the score and the messages. Collecting them in memory would add the score's
    // own size to the measurement.
    std::FILE* sink = std::fopen("/dev/null", "w");
    // The finest grid used here and a fast tempo keep the song within what a score can hold. A
    // cell lasts 2646 / 64 = 41.34 samples, so the 2,000,000 cells that follow each other take
    // 1875 s, under the limit of 4194.304 s. As sixteenths at 120 BPM they would take 250,000 s,
    // and the hits past the limit would be left out instead of written.
    TabOptions options = steps(64);
    options.bpm = 1000;
    options.bpm_given = true;
    const int status = drumrender::write_tab_score(tab.data(), tab.size(), options, false, {"big.tab", sink}, sink);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long grown_kb = after.ru_maxrss - before.ru_maxrss;
    const ssize_t written = write(pipe_ends[1], &grown_kb, sizeof grown_kb);
    // The child has to end here. Going on would run the rest of the test, and the tests after it,
    // a second time. _exit also skips the exit handlers and the flushing of output buffers copied
    // from the parent, which would print their contents twice. Assertions would not reach the
    // parent from here, so failures travel as exit code 1.
    _exit(status == 0 && written == sizeof grown_kb ? 0 : 1);
  }
  // The parent gives up its copy of the write end before reading. While that stayed open, a child
  // that died without writing would leave the read below waiting forever instead of returning 0.
  close(pipe_ends[1]);
  long grown_kb = -1;
  const ssize_t got = read(pipe_ends[0], &grown_kb, sizeof grown_kb);
  close(pipe_ends[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit, so WIFEXITED comes first; a child
  // killed by a signal fails here too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Needed before the last check: if nothing had arrived, grown_kb would still be -1 and would
  // pass as a small growth.
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof grown_kb));
  // Linux gives ru_maxrss in kilobytes, hence the factor of 1024. The bound is 2 * 4,002,000 =
  // 8,004,000 bytes, so a growth of up to 7816 kB passes.
  EXPECT_LT(grown_kb * 1024, static_cast<long>(2 * tab.size())) << "grew by " << grown_kb << " kB";
}

}  // namespace
}  // namespace drumtest
