// The checker against small scores: each rule of how drumrender reads a score
// gives its diagnostic at its line and column, and nothing else; clean scores give
// none; the sample files are diagnosed through the engine's loader.
#include "check/check.h"
#include "check/svg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/console.h"
#include "common/console_capture.h"
#include "driver/run.h"
#include "driver/score.h"
#include "e2e/run_binary.h"
#include "kit/kit.h"
#include "mix/mix.h"
#include "samples/wav_fixture.h"

namespace drumtest {
namespace {

using drumrender::CheckResult;
using drumrender::Diagnostic;
using drumrender::Severity;

// Short names for the rows of the case tables below.
constexpr Severity kE = Severity::kError;
constexpr Severity kW = Severity::kWarning;
constexpr Severity kN = Severity::kNote;

// One diagnostic the checker must give. Lines and columns count from 1 and a column points at the
// offending character: in `s_bd0 0,5 250 1` the comma is character 8, so the row expects column 8.
// A missing field is placed just past the last number, at column 9 for `len 2000`.
struct Expected {
  int64_t line;
  int64_t column;
  Severity severity;
  // Matched as a plain, case-sensitive substring, so the rest of the message may be reworded
  // freely. An empty word would match every message.
  const char* word;  // a piece of the message
};

// Runs the checker on a fresh result. The status of check_score is dropped here, so a test that
// needs it calls check_score itself. The rendered mix stays behind in the global mix_buffer, where
// some tests read it until the next run replaces it.
CheckResult check(const std::string& score, const char* kit_dir = nullptr) {
  CheckResult result;
  drumrender::check_score(score, kit_dir, &result);
  return result;
}

// All diagnostics as text, one a line. It serves as the failure message of most expectations and,
// in the replay test, as the value two runs are compared by.
std::string listing(const CheckResult& r) {
  std::string out;
  for (const Diagnostic& d : r.diagnostics) out += drumrender::format_diagnostic("score", d) + "\n";
  return out;
}

// Compares by position, so the order of the expected rows matters: two diagnostics for the same
// place must be listed in the order the checker gives them.
void expect_diagnostics(const char* rule, const std::string& score, const std::vector<Expected>& expected,
                        const char* kit_dir = nullptr) {
  const CheckResult r = check(score, kit_dir);
  // The count must match before the loop indexes both vectors. ASSERT returns from this helper
  // only, so a caller's loop still goes on to its next case.
  ASSERT_EQ(r.diagnostics.size(), expected.size()) << rule << "\n" << listing(r);
  for (size_t i = 0; i < expected.size(); ++i) {
    const Diagnostic& d = r.diagnostics[i];
    const Expected& e = expected[i];
    EXPECT_EQ(d.line, e.line) << rule << "\n" << listing(r);
    EXPECT_EQ(d.column, e.column) << rule << "\n" << listing(r);
    EXPECT_EQ(d.severity, e.severity) << rule << "\n" << listing(r);
    EXPECT_NE(d.message.find(e.word), std::string::npos) << rule << ": no '" << e.word << "' in\n" << listing(r);
  }
}

const std::string kLen = "len 1000 0 0\n";

// Every row lists all diagnostics of its score, so a row also proves that no other rule speaks up.
// To add one, count the column from the start of its own line, not from the start of the string.
TEST(CheckRules, EachMistakeAtItsLineAndColumn) {
  struct Case {
    const char* rule;
    std::string score;
    std::vector<Expected> expected;
  };
  // The three bytes stick to the name that follows them. Before `len` this costs the score its
  // len, hence a second warning in that row; before a comment nothing is lost.
  const std::string bom = "\xEF\xBB\xBF";
  // Rows with a NUL give std::string an explicit length, since the literal would otherwise end at
  // the NUL: 13 characters, the NUL at column 14, ` junk` and the line feed make 20. In the last
  // row `# ` and 16,400 dashes are 16,402 characters; the first 16,383 hold a space, but the 19
  // dashes left over do not, so they stop the run at column 16,384.
  const Case cases[] = {
      {"a clean score", kLen + "s_bd0 0 250 1\ns_hhc0 250 60 0.3\n", {}},
      {"comments holding a space are silent", "# intro, 4 bars\n#  \n# 1 2 3\n" + kLen + "s_bd0 0 250 1\n", {}},
      {"blank lines and lines of blanks are silent", "\n\r\n   \n" + kLen + "s_bd0 0 250 1\n", {}},
      {"#bar2 looks like a comment and stops the run", kLen + "#bar2\ns_bd0 0 250 1\n", {{2, 1, kE, "looks like a comment"}}},
      {"a name alone stops the run", kLen + "s_bd0\n", {{2, 1, kE, "no space after the name; a tab does not count"}}},
      {"tabs only stop the run", kLen + "s_bd0\t0\t250\t1\n", {{2, 1, kE, "tab"}}},
      {"misspelt name", kLen + "s_sn0 0 250 1\n", {{2, 1, kW, "did you mean `s_sd0`?"}}},
      {"wrong case", kLen + "S_BD0 0 250 1\n", {{2, 1, kW, "case-sensitive"}}},
      {"a name holding terminal controls is quoted escaped", kLen + "s_b\x1b[0m\xe2\x80\xae 0 250 1\n",
       {{2, 1, kW, "`s_b\\x1B[0m\\u202E`"}}},
      {"byte-order mark before len", bom + kLen + "s_bd0 0 250 1\n",
       {{1, 1, kW, "byte-order mark"}, {2, 1, kW, "no `len`"}}},
      {"byte-order mark before a comment is harmless", bom + "# groove\n" + kLen, {}},
      {"a line of a byte-order mark alone is named, not quoted invisible", bom + "\n" + kLen,
       {{1, 1, kE, "the line is a UTF-8 byte-order mark (bytes EF BB BF, added by some editors) alone"}}},
      {"tab after the name", kLen + "s_bd0\t0 250 1\n", {{2, 1, kW, "holds a tab"}}},
      {"unit after a number", kLen + "s_bd0 100ms 50ms 1\n", {{2, 10, kW, "unit `ms`"}}},
      {"decimal comma skips the line", kLen + "s_bd0 0,5 250 1\n", {{2, 8, kW, "decimal comma"}}},
      {"decimal comma in the volume", kLen + "s_bd0 0 250 0,8\n", {{2, 13, kW, "decimal comma"}}},
      {"inf is not a number", kLen + "s_bd0 inf 250 1\n", {{2, 7, kW, "inf and nan"}}},
      {"nan is not a number", kLen + "s_bd0 0 250 -nan\n", {{2, 13, kW, "inf and nan"}}},
      {"hexadecimal", kLen + "s_bd0 0x10 250 1\n", {{2, 7, kW, "hexadecimal"}}},
      {"len with one number", "len 2000\ns_bd0 0 250 1\n", {{1, 9, kW, "missing field"}, {2, 1, kW, "no `len`"}}},
      {"a word where a number stands", kLen + "s_bd0 0 loud 1\n", {{2, 9, kW, "`loud`"}}},
      {"line beginning with a space", kLen + " s_bd0 0 250 1\n", {{2, 2, kW, "begins with a space"}}},
      {"numbers after a leading space", kLen + " 0 250 1\n", {{2, 1, kW, "begins with a space"}}},
      {"text after the third number is a note", kLen + "s_bd0 0 250 1 # kick\n", {{2, 15, kN, "ignored"}}},
      {"hits before the last len are erased", "s_bd0 0 250 1\n" + kLen + "s_sd0 500 200 1\n",
       {{1, 1, kW, "line 2"}}},
      {"a score pasted after another", kLen + "s_bd0 0 250 1\nlen 2000 0 0\ns_bd0 0 250 1\n",
       {{2, 1, kW, "erased by the `len` at line 3"}}},
      {"no len at all", "s_bd0 0 250 1\n", {{1, 1, kW, "no `len`"}}},
      {"a hit at the output length", kLen + "s_bd0 1000 250 1\n", {{2, 1, kW, "1 hit at or after 1 s is never heard: line 2 (the output length, set at line 1)"}}},
      {"a hit beyond the buffer", "len 10000 0 0\ns_bd0 10000 250 1\n", {{2, 1, kW, "1 hit at or after 10 s is never heard: line 2 (the end of the buffer)"}}},
      {"a hit that ends before 0", kLen + "s_bd0 -500 250 1\n", {{2, 1, kW, "before 0 ms"}}},
      {"synthesized length 0", kLen + "s_sd0 0 0 1\n", {{2, 7, kW, "silent"}}},
      {"synthesized length below 0", kLen + "s_hho0 0 -20 1\n", {{2, 8, kW, "silent"}}},
      {"len out of range", "len 12000 0 0\ns_bd0 0 250 1\n", {{1, 5, kW, "cuts it to 10 s"}}},
      {"negative len", "len -5 0 0\ns_bd0 0 250 1\n", {{1, 5, kW, "0 ms"}, {2, 1, kW, "output length"}}},
      {"time out of range", kLen + "s_bd0 1e9 250 1\n", {{2, 7, kW, "time out of range"}}},
      {"hi-hat volume above 1.02", kLen + "s_hhc0 0 60 1.1\n", {{2, 1, kW, "1.02"}}},
      {"hi-hat volume 1.02 is fine", kLen + "s_hho0 0 60 1.02\n", {}},
      {"kick volume above 2.57", kLen + "s_bd0 0 250 2.6\n", {{2, 1, kW, "2.57"}}},
      {"a kick loud enough wraps in the mix too", kLen + "s_bd0 0 250 4\n",
       {{2, 1, kW, "2.57"}, {2, 1, kW, "wraps around 16 bits"}}},
      {"snare volume above 3.62", kLen + "s_sd0 0 250 -3.7\n", {{2, 1, kW, "3.62"}}},
      {"a CR inside a line", kLen + "s_bd0 0\r 250 1\n", {{2, 8, kW, "carriage return"}}},
      {"CR LF line ends are silent", "len 1000 0 0\r\ns_bd0 0 250 1\r\n", {}},
      {"a NUL byte", kLen + std::string("s_bd0 0 250 1\0 junk\n", 20), {{2, 14, kW, "NUL"}}},
      {"a NUL byte before the first space", kLen + std::string("s_bd0\0 0 250 1\n", 15), {{2, 1, kE, "NUL"}, {2, 6, kW, "NUL"}}},
      {"Ctrl-Z with text after it", kLen + "s_bd0 0 250 1\n\x1As_sd0 0 250 1\n", {{3, 1, kW, "Ctrl-Z"}}},
      {"Ctrl-Z at the very end is silent", kLen + "s_bd0 0 250 1\n\x1A", {}},
      {"a line cut at 16,383 characters goes on as a line of its own", kLen + "# " + std::string(16400, '-') + "\n",
       {{2, 1, kW, "16,383"}, {2, 16384, kE, "no space"}}},
  };
  for (const Case& c : cases) expect_diagnostics(c.rule, c.score, c.expected);
}

TEST(CheckRules, StoppedRunWritesNothingAndSkipsTheMix) {
  const CheckResult r = check(kLen + "s_bd0 0 250 3\ns_bd0 0 250 3\n#bar2\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.output_length, 0);
  EXPECT_TRUE(r.wraps.empty());
  EXPECT_EQ(drumrender::worst_severity(r.diagnostics), kE);
}

TEST(CheckMix, WrapSpansNameTheLinesThatSoundThere) {
  // Two hats of 0.9 overlap at 0.5 s (each peaks near 28,800); the kick at 0 is alone.
  const CheckResult r = check(kLen + "s_bd0 0 250 1\ns_hhc0 500 50 0.9\ns_hhc0 500 50 0.9\ns_sd0 800 100 0.2\n");
  // Guards wraps[0] below.
  ASSERT_EQ(r.wraps.size(), 1U) << listing(r);
  const drumrender::WrapSpan& w = r.wraps[0];
  // 500 ms is sample 22,050 and 50 ms is 2,205 samples, so the span must lie within the two hats,
  // before sample 24,255.
  EXPECT_GE(w.first, 22050);
  EXPECT_LT(w.last, 22050 + 2205);
  // The peak is the level before it wraps, so it can exceed what 16 bits hold: two hats near
  // 28,800 may reach about 57,600.
  EXPECT_GT(w.peak, 32767);
  EXPECT_EQ(w.lines, (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(r.diagnostics.size(), 1U) << listing(r);
  // Both hats share one diagnostic, placed at the first of their lines.
  EXPECT_EQ(r.diagnostics[0].line, 3);
  EXPECT_NE(r.diagnostics[0].message.find("lines 3 and 4"), std::string::npos) << listing(r);
}

TEST(CheckMix, SmallBoundsFindTheSameSpansByReadingTheScoreAgain) {
  // Wraps in several places, loud samples among them, hits erased by a len, a hit
  // across two windows: a window of one block and one kept hit take every replay.
  const std::string kit = make_scratch_dir();
  {
    ConsoleCapture quiet;
    ASSERT_EQ(drumrender::write_kit(kit.c_str(), true), 0);
  }
  const std::string score = "s_sd0 0 1000 4\nlen 9000 0 0\ns_bd0 0 250 1\ns_hhc0 500 50 0.9\ns_hhc0 500 50 0.9\n"
                            "s_crash 3000 0 1.5\ns_sd0 3000 100 3\ns_hho0 6000 2000 0.9\ns_hho0 6001 2000 0.9\n"
                            "s_bd 8500 0 1\ns_bd 8500 0 1\n";
  CheckResult plain;
  drumrender::check_score(score, kit.c_str(), &plain);
  // Copied now, because the second check renders into the same global buffer.
  const std::vector<int16_t> mix(drumrender::mix_buffer, drumrender::mix_buffer + drumrender::output_length);
  ASSERT_GE(plain.wraps.size(), 3U) << listing(plain);
  drumrender::CheckOptions small;
  small.kit_dir = kit.c_str();
  small.window_slots = drumrender::kWatchBlockSlots;
  small.recent_hits = 1;
  CheckResult replayed;
  drumrender::check_score(score, small, &replayed);
  // Equal listings mean the same places, severities and messages; the loop below compares the
  // fields of each span directly.
  EXPECT_EQ(listing(replayed), listing(plain));
  ASSERT_EQ(replayed.wraps.size(), plain.wraps.size());
  for (size_t i = 0; i < plain.wraps.size(); ++i) {
    EXPECT_EQ(replayed.wraps[i].first, plain.wraps[i].first);
    EXPECT_EQ(replayed.wraps[i].last, plain.wraps[i].last);
    EXPECT_EQ(replayed.wraps[i].peak, plain.wraps[i].peak);
    EXPECT_EQ(replayed.wraps[i].lines, plain.wraps[i].lines);
  }
  // Reading the score again for the replays must not leave extra hits in the mix. Comparing
  // vectors also compares the two output lengths.
  EXPECT_EQ(std::vector<int16_t>(drumrender::mix_buffer, drumrender::mix_buffer + drumrender::output_length), mix);
}

TEST(CheckMix, TheMixLeftBehindIsDrumrendersOutput) {
  const std::string score = kLen + "s_bd0 0 250 1\ns_sd0 100 200 0.8\nlen 500 0 0\ns_hhc0 0 60 0.3\n";
  check(score);
  // A copy, since the engine's own read below overwrites mix_buffer.
  const std::vector<int16_t> checked(drumrender::mix_buffer, drumrender::mix_buffer + drumrender::output_length);
  // The second rendering must start from the state of a new process, not from what the checker
  // left, or the comparison would prove nothing.
  drumrender::reset_process_state();
  const std::string dir = make_scratch_dir();
  write_file(dir + "/score", score);
  const int fd = ::open((dir + "/score").c_str(), O_RDONLY);
  {
    ConsoleCapture quiet;
    ASSERT_EQ(drumrender::read_score_from(fd), drumrender::kScoreEnd);
  }
  ::close(fd);
  const std::vector<int16_t> plain(drumrender::mix_buffer, drumrender::mix_buffer + drumrender::output_length);
  EXPECT_EQ(checked, plain);
  // Both hooks are globals. One left set would still be called during later reads that have
  // nothing to do with the checker.
  EXPECT_EQ(drumrender::mix_watch, nullptr);
  EXPECT_EQ(drumrender::score_observer, nullptr);
}

// A kit folder of the drumkit sounds, with some files replaced.
std::string kit_with(const std::vector<std::pair<std::string, std::string>>& replaced) {
  // A new folder for each call, so a file replaced or removed for one case cannot reach the next.
  const std::string dir = make_scratch_dir();
  {
    ConsoleCapture quiet;
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile
    // in a function returning a string.
    EXPECT_EQ(drumrender::write_kit(dir.c_str(), true), 0);
  }
  for (const auto& [file, bytes] : replaced) {
    // Empty bytes mean that the file is removed, so this helper cannot make an empty file.
    if (bytes.empty()) {
      ::unlink((dir + "/" + file).c_str());
    } else {
      write_file(dir + "/" + file, bytes);
    }
  }
  return dir;
}

// A mono WAV file of 32-bit floats: format tag 3, 4 bytes a frame and 44,100 * 4 = 176,400 bytes a
// second. The 8 data bytes are two values.
std::string float_wav() {
  const std::string fmt = chunk("fmt ", le(3, 2) + le(1, 2) + le(44100, 4) + le(176400, 4) + le(4, 2) + le(32, 2));
  return wav_file(fmt, 8, std::string(8, '\x40'));
}

TEST(CheckSamples, EachFileProblemWithItsRemedy) {
  struct Case {
    const char* rule;
    std::vector<std::pair<std::string, std::string>> kit;
    std::vector<Expected> expected;
  };
  // 400 values are 800 bytes. The second argument of wav_file is the data size the header
  // declares, which the rows set apart from the bytes really there. 803 bytes hold 401 whole
  // values, one more than the file has, so it is short; 801 hold 400, all present, so that row is
  // clean.
  const std::vector<int16_t> tone(400, 1000);
  const Case cases[] = {
      {"the drumkit kit is clean", {}, {}},
      {"missing file", {{"sd.wav", ""}}, {{3, 1, kW, "missing"}}},
      {"stereo", {{"sd.wav", wav_file(fmt_chunk(2), 800, values_bytes(tone))}}, {{3, 1, kW, "sox sd.wav -b 16 -c 1 -r 44100 -e signed-integer"}}},
      {"another rate", {{"sd.wav", wav_file(fmt_chunk(1, 48000), 800, values_bytes(tone))}}, {{3, 1, kW, "48000 Hz"}}},
      {"short data", {{"sd.wav", wav_file(fmt_chunk(), 8000, values_bytes(tone))}}, {{3, 1, kW, "shorter"}}},
      {"an odd size a value short", {{"sd.wav", wav_file(fmt_chunk(), 803, values_bytes(tone))}}, {{3, 1, kW, "shorter"}}},
      {"an odd size, every whole value there", {{"sd.wav", wav_file(fmt_chunk(), 801, values_bytes(tone))}}, {}},
      {"24-bit sounds as noise", {{"sd.wav", wav_file(fmt_chunk(1, 44100, 24), 600, std::string(600, '\x11'))}},
       {{3, 1, kW, "24-bit PCM"}}},
      {"float sounds as noise", {{"sd.wav", float_wav()}}, {{3, 1, kW, "32-bit float"}}},
      {"not a WAV file", {{"sd.wav", "hello, I am text"}}, {{3, 1, kW, "cannot be loaded"}}},
      {"a sample that wraps on its own", {{"sd.wav", wav_of(std::vector<int16_t>(100, 20000))}},
       {{3, 1, kW, "peaks at 20000"}}},
  };
  const std::string score = kLen + "s_bd 0 0 0.5\ns_sd 500 0 1.7\n";
  for (const Case& c : cases) {
    // Every case gets its own kit, and the folder name must outlive the check that reads it
    // through c_str().
    const std::string dir = kit_with(c.kit);
    expect_diagnostics(c.rule, score, c.expected, dir.c_str());
  }
}

TEST(CheckSamples, TheKitFolderIsLeftAndTheConsoleRestored) {
  const std::string dir = kit_with({});
  char before[4096];
  // The working directory belongs to the whole process; if a check left it changed, relative paths
  // used afterwards would point elsewhere.
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  const CheckResult r = check(kLen + "s_bd 0 0 1\n", dir.c_str());
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(drumrender::console(), stdout);
  EXPECT_NE(r.log.find("name=kick.wav"), std::string::npos);  // the engine's log was kept, not printed
  CheckResult missing;
  const std::string nowhere = drumtest::make_scratch_dir() + "/missing/kit";  // surely absent, unlike a fixed path
  // Called directly because check() drops the status. A kit folder that cannot be entered is a
  // failure of the run, so it gives -1 and a text in failure instead of a diagnostic, which would
  // need a line of the score.
  EXPECT_EQ(drumrender::check_score(kLen, nowhere.c_str(), &missing), -1);
  EXPECT_EQ(missing.failure, "--kit " + nowhere + ": no such folder");  // the cause, not a line
  EXPECT_TRUE(missing.diagnostics.empty());
}

TEST(CheckExamples, EveryExampleIsCleanExceptTheLostHitsLenDemoShows) {
  // Built from the source directory, so the test does not depend on where it is started.
  const std::string examples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";
  const std::string kit = kit_with({});
  for (const char* file : {"synth-groove.txt", "kit-groove.txt"}) {
    const CheckResult r = check(read_file(examples + file), kit.c_str());
    EXPECT_TRUE(r.diagnostics.empty()) << file << "\n" << listing(r);
  }
  // len-demo.txt is written to show what a later len erases and what lies past the
  // output length: exactly those hits are reported, nothing else; one warning a
  // cause, or one a line with verbose.
  const std::string demo = read_file(examples + "len-demo.txt");
  const CheckResult grouped = check(demo, kit.c_str());
  // Nine erased hits and one unheard hit make two causes, hence two warnings; the verbose run
  // below gives the same ten hits one warning each.
  ASSERT_EQ(grouped.diagnostics.size(), 2U) << listing(grouped);
  EXPECT_NE(grouped.diagnostics[0].message.find("9 hits are erased by the `len` at line 15"), std::string::npos)
      << listing(grouped);
  EXPECT_NE(grouped.diagnostics[1].message.find("is never heard"), std::string::npos) << listing(grouped);
  drumrender::CheckOptions verbose;
  verbose.kit_dir = kit.c_str();
  verbose.verbose = true;
  CheckResult r;
  drumrender::check_score(demo, verbose, &r);
  size_t erased = 0;
  size_t unheard = 0;
  for (const Diagnostic& d : r.diagnostics) {
    EXPECT_EQ(d.severity, kW) << listing(r);
    if (d.message.find("erased by the `len` at line 15") != std::string::npos) ++erased;
    if (d.message.find("at or after the output length") != std::string::npos) ++unheard;
  }
  EXPECT_EQ(erased, 9U) << listing(r);
  EXPECT_EQ(unheard, 1U) << listing(r);
  // 9 + 1 = 10: together with the two counts above this leaves no room for a diagnostic of another
  // kind.
  EXPECT_EQ(r.diagnostics.size(), 10U) << listing(r);
}

TEST(CheckRules, WhatDrummersWriteIsNamed) {
  struct Case {
    const char* rule;
    std::string score;
    std::vector<Expected> expected;
  };
  std::string late_hits;
  for (int i = 0; i < 24; ++i) late_hits += "s_bd0 " + std::to_string(1000 + 10 * i) + " 250 1\n";
  const Case cases[] = {
      {"a score written in seconds", "len 4 0 0\ns_bd0 0 0.25 1\ns_sd0 0.5 0.2 1\ns_bd0 1 0.25 1\n",
       {{1, 1, kW, "the times look like seconds; drumrender reads milliseconds (write 4000 for 4 s)"}}},
      {"hits in seconds in a longer output", kLen + "s_bd0 0 250 1\ns_sd0 0.5 200 1\ns_bd0 1 250 1\n",
       {{2, 1, kW, "look like seconds"}}},
      {"two hits close together are not seconds", kLen + "s_bd0 0 250 1\ns_sd0 20 200 1\n", {}},
      {"many hits lost the same way: one warning", kLen + late_hits,
       {{2, 1, kW, "24 hits at or after 1 s are never heard: lines 2-25 (the output length, set at line 1)"}}},
      {"kick", kLen + "kick 0 250 1\n", {{2, 1, kW, "did you mean `s_bd` (kick.wav) or `s_bd0`"}}},
      {"Snare in capitals", kLen + "Snare 0 250 1\n", {{2, 1, kW, "did you mean `s_sd` (sd.wav)"}}},
      {"hh, too few numbers", kLen + "hh 0\n", {{2, 1, kW, "`s_hhc` (chh.wav)"}, {2, 5, kW, "missing field"}}},
      {"tambourine", kLen + "tambourine 0 0 1\n", {{2, 1, kW, "`s_tamb`"}}},
      {"a word dressed as a command", kLen + "s_kick 0 250 1\n", {{2, 1, kW, "did you mean `s_bd` (kick.wav)"}}},
      {"words written with _ or -, and the sample files' names", kLen + "open_hat 0 0 1\nchh 0 0 1\ncrash0 0 0 1\n",
       {{2, 1, kW, "`s_hho` (ohh.wav)"}, {3, 1, kW, "`s_hhc` (chh.wav)"}, {4, 1, kW, "`s_crash`"}}},
      {"a command without its s_", kLen + "sd0 0 200 1\n", {{2, 1, kW, "did you mean `s_sd0`?"}}},
      {"a // comment", kLen + "// intro\n", {{2, 1, kW, "comments start with `#`"}}},
      {"a ; comment with numbers", kLen + "; 1 2 3\n", {{2, 1, kW, "comments start with `#`"}}},
      {"a // comment without a space stops the run", kLen + "//intro\ns_bd0 0 250 1\n",
       {{2, 1, kE, "comments start with `#` followed by a space"}}},
  };
  for (const Case& c : cases) expect_diagnostics(c.rule, c.score, c.expected);
}

TEST(CheckSvg, TitleIsEscapedAndHitsAreDrawnByState) {
  const CheckResult r = check("s_bd0 0 250 1\n" + kLen + "s_bd0 0 250 0\ns_sd0 500 200 0.5\nkick 100 0 1\n");
  const std::string svg = drumrender::score_svg(r, "a<b&\xFF\xC3\xA9");
  // 0xFF can never occur in UTF-8, so it is shown as the four characters \xFF, while the valid
  // pair C3 A9 passes unchanged.
  EXPECT_NE(svg.find("a&lt;b&amp;\\xFF\xC3\xA9"), std::string::npos);
  EXPECT_EQ(svg.find('\xFF'), std::string::npos);
  EXPECT_NE(svg.find("stroke-dasharray=\"3,2\"><title>line 1 at 0.000 s, volume 1, erased"), std::string::npos);
  EXPECT_NE(svg.find("stroke-dasharray=\"1,2\" stroke-width=\"1\"><title>line 3"), std::string::npos);  // silent
  EXPECT_NE(svg.find("stroke-opacity=\"0.6\"><title>line 4 at 0.500 s, volume 0.5</title>"), std::string::npos);
  EXPECT_NE(svg.find(">skipped or unknown lines<"), std::string::npos);
  EXPECT_NE(svg.find("<title>line 5: kick 100 0 1</title>"), std::string::npos);
}

TEST(CheckSvg, AxisEndsAfterTheLastHitAndBarsFollowTheTempo) {
  // The hit lies past the 1 s output length, yet the axis must still reach it. At 90 BPM a beat
  // lasts 2/3 s and a bar of four 2.67 s, so bar 2 starts before the hit at 3 s and gets its
  // label.
  const CheckResult r = check(kLen + "s_sd0 3000 200 1\n");
  const std::string svg = drumrender::score_svg(r, "t", 90);
  EXPECT_NE(svg.find(">3 s</text>"), std::string::npos);
  EXPECT_EQ(svg.find(">4 s</text>"), std::string::npos);
  EXPECT_NE(svg.find(">at 90 BPM</text>"), std::string::npos);
  EXPECT_NE(svg.find(">bar 2</text>"), std::string::npos);
  // A bar of 3/4 (or 6/8) holds three of the beats: bar 2 starts at 3/4 of where it
  // starts in 4/4, counted from the plot's left edge.
  const auto bar_2_x = [](const std::string& picture) {
    // Finds the label, then searches backwards for the start of the text element around it. The
    // searched prefix is 9 characters long, so the number begins at x + 9, and stod stops at the
    // closing quote.
    const size_t label = picture.find(">bar 2</text>");
    const size_t x = picture.rfind("<text x=\"", label);
    return label == std::string::npos || x == std::string::npos ? -1.0 : std::stod(picture.substr(x + 9));
  };
  const double left = bar_2_x(svg) - 3;  // the label stands 3 px after its line
  const double three = bar_2_x(drumrender::score_svg(r, "t", 90, 3)) - 3;
  // A missing label gives -1, less 3 is -4, so this also catches a picture without bar 2.
  ASSERT_GT(left, 0);
  // Must equal the plot's left edge in the drawing; the ratio below holds only when both distances
  // are measured from time 0.
  const double plot_left = 200;
  // Three beats end at 2 s and four at 2.67 s, a ratio of 0.75.
  EXPECT_NEAR(three - plot_left, 0.75 * (left - plot_left), 0.01);
  // A length past the buffer does not stretch the axis; a hit of length 0 at its end is drawn.
  const std::string long_one = drumrender::score_svg(check(kLen + "s_bd0 0 25000 1\ns_sd0 12000 0 1\n"), "t");
  EXPECT_NE(long_one.find(">11 s</text>"), std::string::npos);
  EXPECT_EQ(long_one.find(">14 s</text>"), std::string::npos);
  EXPECT_NE(long_one.find("<title>line 3 at 12.000 s"), std::string::npos);
}

TEST(CheckSvg, ALaneOfManyHitsIsOneMarkAPixel) {
  std::string score = "len 10000 0 0\n";
  // i / 2 puts two hits on every millisecond from 0 to 9,999, all inside the 10 s output.
  for (int i = 0; i < 20000; ++i) score += "s_hhc0 " + std::to_string(i / 2) + " 5 0.3\n";
  const CheckResult r = check(score);
  // The lane still counts all its hits but no longer keeps them one by one, so code reading hits
  // must not take an empty list for an empty lane.
  EXPECT_EQ(r.lanes[2].count, 20000);
  EXPECT_TRUE(r.lanes[2].hits.empty());
  const std::string svg = drumrender::score_svg(r, "many");
  // 300,000 bytes for 20,000 hits are 15 a hit, too few for a mark of its own for each.
  EXPECT_LT(svg.size(), 300000U);
  EXPECT_NE(svg.find(" heard), loudest volume 0.3, lines 2-"), std::string::npos);
}

TEST(CheckSvg, TextIsAlwaysWellFormedUtf8) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Bytes that do not form a valid character are escaped one by one, so the text still shows what
  // stood there. U+FFFE and U+FFFF are encoded correctly but are not allowed in XML 1.0, so they
  // are escaped as well; U+10FFFF and U+FFFD in the first row pass.
  const Case cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF\xEF\xBF\xBD", "\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF\xEF\xBF\xBD"},
      {"\xC0\xAF", "\\xC0\\xAF"},                           // overlong /
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},                  // overlong, three bytes
      {"\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},         // overlong, four bytes
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                  // a surrogate
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\\xEF\\xBF\\xBE\\xEF\\xBF\\xBF"},  // U+FFFE, U+FFFF
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},         // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
      {"\xE2\x82", "\\xE2\\x82"},                           // cut short
      {"a\x01<\x7F", "a\\x01&lt;\\x7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(drumrender::xml_text(c.text), c.shown) << c.shown;
}

TEST(CheckNames, NearestCommand) {
  // An empty nearest means that no command is close enough. `kick` gets none here, although the
  // checker does suggest `s_bd` for it, so that advice does not come from edit distance.
  struct Case {
    const char* name;
    const char* nearest;
  };
  // "lebd" is two edits from both len and s_bd: a tie goes to the row compared first.
  const Case cases[] = {{"s_sn0", "s_sd0"}, {"S_HHC0", "s_hhc0"}, {"lne", "len"}, {"s_crsh", "s_crash"},
                        {"kick", ""},       {"#", ""},            {"s_bd00", "s_bd0"}, {"lebd", "len"}};
  for (const Case& c : cases) EXPECT_EQ(drumrender::nearest_command(c.name), c.nearest) << c.name;
}

// The reader's view of each piece, which the checker's positions rest on.
std::vector<drumrender::ScoreLineEvent> g_events;
// The text of g_events[i] is g_texts[i]. It is copied during the call, so the tests do not depend
// on the memory behind e.text afterwards.
std::vector<std::string> g_texts;
// Set as score_observer; it gets only the event, so what it collects goes into the two globals.
void record(const drumrender::ScoreLineEvent& e) {
  g_events.push_back(e);
  g_texts.emplace_back(e.text, e.length);
}

TEST(ScoreObserver, PositionsCutsCarriageReturnsAndCtrlZ) {
  drumrender::reset_process_state();
  // 2 + 16,390 + 7 = 16,399 characters, cut after 16,383. The 16 left over are nine x and ` 1 2 3`
  // with its line feed; they hold a space, so the read goes on.
  const std::string long_line = "# " + std::string(16390, 'x') + " 1 2 3\n";
  const std::string bytes = "len 1000 0 0\r\n\nab\rc 1 2\n" + long_line + "s_bd0 0 10 1\n\x1Atail";
  const std::string dir = make_scratch_dir();
  write_file(dir + "/score", bytes);
  const int fd = ::open((dir + "/score").c_str(), O_RDONLY);
  // The globals keep their contents between runs of the test in one process.
  g_events.clear();
  g_texts.clear();
  drumrender::score_observer = record;
  {
    ConsoleCapture quiet;
    EXPECT_EQ(drumrender::read_score_from(fd), drumrender::kScoreEnd);
  }
  ::close(fd);
  // Otherwise every later read in this process would go on recording.
  drumrender::score_observer = nullptr;
  using drumrender::LineOutcome;
  ASSERT_EQ(g_events.size(), 6U);
  EXPECT_EQ(g_events[0].outcome, LineOutcome::kDispatched);
  EXPECT_EQ(g_events[0].cr_column, 0);  // the CR of a CR LF does not count
  EXPECT_EQ(g_texts[0], "len 1000 0 0\n");
  EXPECT_EQ(g_events[1].outcome, LineOutcome::kEmpty);
  EXPECT_EQ(g_events[1].line, 2);
  EXPECT_EQ(g_events[2].line, 3);
  // The CR is the third character of `ab\rc`. It is dropped from the text, so positions in the
  // text behind it are one less than in the file.
  EXPECT_EQ(g_events[2].cr_column, 3);
  EXPECT_EQ(g_texts[2], "abc 1 2\n");
  EXPECT_EQ(g_events[2].outcome, LineOutcome::kTooFewNumbers);
  EXPECT_EQ(g_events[2].numbers_read, 2);
  // An offset from 0 into the text without the CR: in `abc 1 2` the scan stops at 7, right behind
  // the 2, where the third number is missing.
  EXPECT_EQ(g_events[2].scan_end, 7U);
  EXPECT_TRUE(g_events[3].cut);
  EXPECT_EQ(g_events[3].length, drumrender::kLineChars);
  // The rest of a cut line keeps its line number and goes on counting columns, from 16,383 + 1.
  EXPECT_EQ(g_events[4].line, 4);
  EXPECT_EQ(g_events[4].column, 16384);
  EXPECT_FALSE(g_events[4].cut);
  EXPECT_EQ(g_events[5].line, 5);
  EXPECT_TRUE(g_events[5].ctrl_z);  // the Ctrl-Z right behind its line feed
  EXPECT_FALSE(g_events[4].ctrl_z);
}

TEST(ScoreObserver, NoSpaceEndsTheReadWithoutExiting) {
  drumrender::reset_process_state();
  const std::string dir = make_scratch_dir();
  write_file(dir + "/score", "len 1000 0 0\n#bar2\nlen 2000 0 0\n");
  const int fd = ::open((dir + "/score").c_str(), O_RDONLY);
  // Lives to the end of the test, since its text is read after the call.
  ConsoleCapture capture;
  EXPECT_EQ(drumrender::read_score_from(fd), drumrender::kScoreNoSpace);
  ::close(fd);
  EXPECT_EQ(capture.text(), "error : data missing\n");
  EXPECT_EQ(drumrender::output_length, 44100);
}

}  // namespace
}  // namespace drumtest
