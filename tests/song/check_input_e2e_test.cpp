// drumscore check on what render reads: a tab or a MIDI file is checked as the
// score it becomes, named `<score of INPUT>`, its picture's beats at its tempo; a
// score, named or piped, is checked as it always was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "import/midi.h"
#include "import/midi_fixture.h"

#if defined(DRUMSCORE_BIN) && defined(DRUMKIT_BIN)

namespace drumtest {
namespace {

const std::string kExamples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";

TEST(CheckInput, TabsAndMidiFilesAreCheckedAsTheirScores) {
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(run_in(DRUMKIT_BIN, {"."}, dir, Stdin::text("")).status, 0);
  const std::string tab = kExamples + "rock-beat.tab";
  const std::string score = kExamples + "synth-groove.txt";
  struct Case {
    const char* rule;
    std::vector<std::string> args;
    std::string input;
    std::string summary;   // how the summary line starts
    const char* tempo;     // a piece of the picture (its tempo label); "" for none drawn
    int status = 0;
  };
  std::vector<Case> cases = {
      {"a tab file", {"check", "--svg", "p.svg", tab}, "", "<score of " + tab + ">: 0 errors", "at 100 BPM"},
      {"a tab on standard input", {"check", "--svg", "p.svg"}, read_file(tab), "<score of <stdin>>: 0 errors",
       "at 100 BPM"},
      // --bpm sets the tab's tempo, as for render, not only the picture's: 4 bars at 110 BPM.
      {"--bpm wins over the tab's tempo", {"check", "--svg", "p.svg", "--bpm", "110", "-"}, read_file(tab),
       "<score of <stdin>>: 0 errors, 0 warnings, 1 note; output 8.727 s", "at 110 BPM"},
      {"--input tab reads a text of tab and score lines as a tab", {"check", "--input", "tab", "-"},
       "len 2000 0 0\nHH|x-x-x-x-|\n", "<score of <stdin>>: 0 errors, 0 warnings, 1 note; output 2.000 s, 4 hits",
       ""},
      {"a tab reader's words count in the summary and the status", {"check", "-"}, "SD|x-Z-|\n",
       "<score of <stdin>>: 0 errors, 1 warning, 1 note; output 2.000 s, 1 hit\n", "", 1},
      // Two bars of 6/8 at 60 dotted quarters: bar 2 is drawn at 2 s of the 4 s, halfway across.
      {"a tab's picture has the bars of its time signature", {"check", "--svg", "p.svg", "-"},
       "Time: 6/8\nTempo: 60\nHH|x-x-x-x-x-x-|x-x-x-x-x-x-|\nSD|------o-----|------o-----|\nBD|o-----------|o-----------|\n",
       "<score of <stdin>>: 0 errors", "<text x=\"653.0\" y=\"182.0\" fill=\"#777777\">bar 2</text>"},
      {"a score file", {"check", score}, "", score + ": 0 errors", ""},
      {"a score on standard input", {"check"}, read_file(score), "<stdin>: 0 errors", ""},
  };
  if (drumrender::midi_supported()) {
    const std::string midi = kExamples + "rock-beat.mid";
    cases.push_back({"a MIDI file", {"check", midi}, "", "<score of " + midi + ">: 0 errors", ""});
    // Two kicks on channel 1, read with --channel as render reads them.
    const std::string kicks = header(0, 1, 480) + track(ev(0, {0x90, 36, 100}) + ev(480, {0x90, 36, 100}) +
                                                        ev(10, {0x80, 36, 0}) + end_of_track());
    cases.push_back({"--channel", {"check", "--channel", "1", "-"}, kicks,
                     "<score of <stdin>>: 0 errors, 0 warnings, 0 notes; output 2.000 s, 2 hits", ""});
    // Past the first MiB that tells the kind, with no line feed byte in it: one drum
    // note, then 400,000 notes on another channel.
    std::string events = ev(0, {0x99, 36, 100}) + ev(0, {0x91, 36, 100});
    for (int i = 0; i < 400000; ++i) events += ev(1, {36, 100});
    write_file(dir + "/long.mid", header(0, 1, 96) + track(events + end_of_track()));
    cases.push_back({"a MIDI file past 1 MiB", {"check", "long.mid"}, "", "<score of long.mid>: 0 errors", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::remove((dir + "/p.svg").c_str());
    const RunResult r = run_in(DRUMSCORE_BIN, c.args, dir, Stdin::text(c.input));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.summary, 0), 0U) << r.out;
    if (*c.tempo != '\0') {
      EXPECT_NE(read_file(dir + "/p.svg").find(c.tempo), std::string::npos) << c.tempo;
    }
  }
}

}  // namespace
}  // namespace drumtest

#endif
