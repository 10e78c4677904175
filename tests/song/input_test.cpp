// What drumscore render makes of its input: the kind told by content (each kind,
// the ambiguous mix, a line that only looks like one), in memory and read from a
// file a block at a time, and the empty input.
#include <gtest/gtest.h>

#include <string>

#include "e2e/run_binary.h"
#include "import/midi_fixture.h"
#include "song/input.h"

namespace drumtest {
namespace {

using drumrender::Detection;
using drumrender::InputKind;

TEST(SongInput, KindIsToldByContent) {
  const std::string midi = header(0, 1, 96) + track(ev(0, {0x99, 36, 100}) + end_of_track());
  struct Case {
    const char* rule;
    std::string bytes;
    InputKind kind;
    bool ambiguous;
  };
  const Case cases[] = {
      {"MThd starts a MIDI file", midi, InputKind::kMidi, false},
      {"a score", "len 1000 0 0\ns_bd0 0 250 1\n", InputKind::kScore, false},
      {"a score with CR LF and comments", "# one bar: HH BD\r\nlen 2000 0 0\r\n", InputKind::kScore, false},
      {"a tab with bar lines", "   1 e + a\nHH|x-x-x-x-|\nBD|o---o---|  x2\n", InputKind::kTab, false},
      {"a tab with colons and names", "Hi-hat: x-x-x-x-\nKick: o---o---\n", InputKind::kTab, false},
      {"text with a colon is no tab", "Groove: funky\nTempo: 120\n", InputKind::kScore, false},
      {"a label and one cell is no tab", "Note: x\n", InputKind::kScore, false},
      {"unknown text is a score", "hello world\n", InputKind::kScore, false},
      {"both kinds", "len 2000 0 0\nHH|x-x-x-x-|\n", InputKind::kScore, true},
      // A file is read a block (64 KiB) at a time: lines that cross a block's end.
      {"a score line after a line longer than a block", std::string(100000, '#') + "\nlen 10 0 0\n",
       InputKind::kScore, false},
      {"a tab line across a block's end", std::string(65530, '\n') + "HH|x-x-x-x-|\n", InputKind::kTab, false},
      {"a last line without a line feed", "Title\nHH|x-x-x-x-|", InputKind::kTab, false},
  };
  for (const Case& c : cases) {
    const Detection d = drumrender::detect_input(c.bytes);
    EXPECT_EQ(d.kind, c.kind) << c.rule;
    EXPECT_EQ(d.ambiguous, c.ambiguous) << c.rule;
    // The same from a file, as render reads it.
    const std::string path = make_scratch_dir() + "/input";
    write_file(path, c.bytes);
    drumrender::SongInput input;
    std::string reason;
    ASSERT_EQ(drumrender::read_song_input(path, &input, &reason), 0) << c.rule << reason;
    Detection scanned;
    bool blank = true;
    ASSERT_EQ(drumrender::scan_song_input(input, &scanned, &blank, &reason), 0) << c.rule << reason;
    EXPECT_EQ(scanned.kind, c.kind) << c.rule;
    EXPECT_EQ(scanned.ambiguous, c.ambiguous) << c.rule;
    EXPECT_FALSE(blank) << c.rule;
    drumrender::close_song_input(&input);
  }
  const Detection both = drumrender::detect_input("len 2000 0 0\n\nHH|x-x-x-x-|\n");
  EXPECT_EQ(both.score_line, 1);
  EXPECT_EQ(both.tab_line, 3);
  EXPECT_TRUE(drumrender::is_blank_input(" \n\r\n\t"));
  EXPECT_FALSE(drumrender::is_blank_input("\n#\n"));
}

}  // namespace
}  // namespace drumtest
