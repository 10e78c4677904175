// The tab and midi verbs end to end: their command lines and exit statuses, and the
// scores they write rendered by the built drumrender, with sound exactly where the
// groove puts its hits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "import/import.h"
#include "import/import_fixture.h"
#include "import/midi.h"
#include "import/midi_fixture.h"

namespace drumtest {
namespace {

struct VerbRun {
  int status;
  std::string out;
  std::string err;
};

// Runs a verb with args (the verb's name first) and `input` as its standard input.
VerbRun run_verb(int (*verb)(int, char**, std::FILE*, std::FILE*, std::FILE*), std::vector<std::string> args,
                 const std::string& input = "") {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string in_bytes = input;
  std::FILE* in = fmemopen(in_bytes.empty() ? nullptr : in_bytes.data(), in_bytes.size(), "r");
  MemoryStream out;
  MemoryStream err;
  VerbRun r;
  r.status = verb(static_cast<int>(args.size()), argv.data(), in != nullptr ? in : stdin, out.stream, err.stream);
  if (in != nullptr) std::fclose(in);
  r.out = out.text();
  r.err = err.text();
  return r;
}

VerbRun tab(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "tab");
  return run_verb(drumrender::run_tab_verb_with, args, input);
}

VerbRun midi(std::vector<std::string> args) {
  args.insert(args.begin(), "midi");
  return run_verb(drumrender::run_midi_verb_with, args);
}

TEST(ImportVerbs, CommandLinesAndExitStatuses) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/beat.tab", "HH|x-x-|\n");
  write_file(dir + "/text.tab", "no tab here\n");
  struct Case {
    const char* rule;
    VerbRun run;
    int status;
    const char* out;   // expected standard output, or nullptr to skip
    const char* err;   // a text the messages must contain
  };
  const Case cases[] = {
      {"tab from standard input", tab({}, "BD|x-|\n"), 0, "len 2000 0 0\ns_bd 0 0 0.7\n", ""},
      {"tab from a file", tab({"--synth", dir + "/beat.tab"}), 0, "len 2000 0 0\ns_hhc0 0 60 0.315\ns_hhc0 250 60 0.315\n", ""},
      {"options after the file", tab({dir + "/beat.tab", "--synth"}), 0, "len 2000 0 0\ns_hhc0 0 60 0.315\ns_hhc0 250 60 0.315\n", ""},
      {"tab options", tab({"--bpm", "60", "--steps-per-beat=2", "-"}, "BD|xx|\n"), 0, "len 4000 0 0\ns_bd 0 0 0.7\ns_bd 500 0 0.7\n", ""},
      {"tab --help", tab({"--help"}), 0, nullptr, ""},
      {"a missing tab file", tab({dir + "/none.tab"}), 1, "", "none.tab: error: cannot open the file (No such file or directory)"},
      {"a folder", tab({dir}), 1, "", "error: cannot read the file (Is a directory)"},
      {"a tab with nothing to play", tab({dir + "/text.tab"}), 1, "", "text.tab: error: no drum hits found"},
      {"warnings name <stdin>", tab({}, "FT|x|\nBD|x|\n"), 0, "len 2000 0 0\ns_bd 0 0 0.7\n", "<stdin>:1:1: warning:"},
      {"a bad tempo", tab({"--bpm", "fast"}), 2, "", "--bpm wants a tempo from 1 to 1000, not fast"},
      {"a bad grid", tab({"--steps-per-beat", "2.5"}), 2, "", "--steps-per-beat wants a whole number"},
      {"an unknown option", tab({"--swing"}), 2, "", "unknown option --swing"},
      {"a file named like options", tab({"-lead.tab"}), 2, "", "unknown option -lead.tab"},
      {"a missing value", tab({"--bpm"}), 2, "", "missing value for --bpm"},
      {"two tab files", tab({"a.tab", "b.tab"}), 2, "", "one tab file at most"},
      {"midi without a file", midi({}), 2, "", "a MIDI file is needed"},
      {"midi --help", midi({"--help"}), 0, nullptr, ""},
      {"a bad channel", midi({"--channel", "17", "x.mid"}), 2, "", "--channel wants a channel from 1 to 16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run.status, c.status) << c.rule << "\n" << c.run.err;
    if (c.out != nullptr) {
      EXPECT_EQ(c.run.out, c.out) << c.rule;
    }
    EXPECT_NE(c.run.err.find(c.err), std::string::npos) << c.rule << "\n" << c.run.err;
  }
  EXPECT_NE(tab({"--help"}).out.find("Usage: drumscore tab"), std::string::npos);
  EXPECT_NE(midi({"--help"}).out.find("Usage: drumscore midi"), std::string::npos);
}

// Typed at a terminal with no file or `-`, the verb says how to end the tab, once;
// a pipe or a named file gets no hint.
TEST(ImportVerbs, ATabFromTheTerminalGetsAHint) {
  for (const std::vector<std::string>& given : {std::vector<std::string>{"tab"}, {"tab", "-"}}) {
    SCOPED_TRACE(given.size());
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::FILE* terminal = std::fopen(ptsname(master), "r");
    ASSERT_NE(terminal, nullptr);
    // A line, then Ctrl-D at the start of the next: the end of the input.
    const char typed[] = "BD|x-|\n\x04";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    std::vector<std::string> args = given;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    MemoryStream out;
    MemoryStream err;
    EXPECT_EQ(drumrender::run_tab_verb_with(static_cast<int>(args.size()), argv.data(), terminal, out.stream,
                                            err.stream), 0);
    std::fclose(terminal);
    close(master);
    EXPECT_EQ(out.text(), "len 2000 0 0\ns_bd 0 0 0.7\n");
    EXPECT_EQ(err.text().rfind("reading the score from the terminal; end it with Ctrl-D\n", 0), 0u) << err.text();
  }
  EXPECT_EQ(tab({}, "BD|x-|\n").err.find("terminal"), std::string::npos);
}

TEST(ImportVerbs, MidiFiles) {
  if (!drumrender::midi_supported()) GTEST_SKIP() << "built without libsmf";
  const std::string dir = make_scratch_dir();
  write_file(dir + "/beat.mid", header(0, 1, 96) + track(ev(0, {0x99, 36, 127}) + ev(48, {0x99, 42, 127}) + end_of_track(48)));
  write_file(dir + "/cut.mid", header(0, 1, 96) + "MTrk");
  const VerbRun ok = midi({"--synth", dir + "/beat.mid"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "len 2000 0 0\ns_bd0 0 250 1.6\ns_hhc0 250 60 0.45\n");
  const VerbRun broken = midi({dir + "/cut.mid"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("cut.mid: error: the file is cut short at byte 14, inside a chunk header"), std::string::npos);
  EXPECT_EQ(midi({dir + "/none.mid"}).status, 1);
}

#if !defined(__SANITIZE_ADDRESS__)
// The MIDI library allocates through GLib, which aborts when memory runs out: at
// every address-space limit from the program's start up to plenty, a file of
// 100,000 notes is read or refused with "out of memory" and status 2, never an abort.
TEST(ImportVerbs, MidiUnderSmallMemoryEndsClearly) {
  if (!drumrender::midi_supported()) GTEST_SKIP() << "built without libsmf";
  const std::string dir = make_scratch_dir();
  write_file(dir + "/many.mid", header(0, 1, 96) + track(kicks(100000, 1) + end_of_track()));
  int last = -1;
  for (int kilobytes = 16000; kilobytes <= 48000; kilobytes += 1000) {
    const RunResult r = run_in("/bin/sh", {"-c", "ulimit -v " + std::to_string(kilobytes) +
                                                     "; exec \"$0\" midi many.mid >/dev/null", DRUMSCORE_BIN},
                               dir, Stdin::text(""));
    if (r.err.find("error while loading shared libraries") != std::string::npos) continue;  // too small to start
    last = r.status;
    if (r.status == 0) continue;
    EXPECT_EQ(r.status, 2) << kilobytes << "\n" << r.err;
    EXPECT_EQ(r.err, "drumscore: out of memory\n") << kilobytes;
  }
  EXPECT_EQ(last, 0);
}
#endif

// Renders score in dir with drumrender; the file's samples.
std::string render(const std::string& dir, const std::string& score) {
  const RunResult run = run_drumrender({"out.wav"}, dir, score);
  EXPECT_EQ(run.status, 0) << score;
  return read_file(dir + "/out.wav");
}

// With one-value sample files every sample hit shows as its value times its volume
// at exactly its start, and silence around it.
TEST(ImportRender, SampleHitsSoundAtTheirSamples) {
  const std::string dir = make_scratch_dir();
  for (const char* name : {"kick.wav", "chh.wav", "sd.wav", "ohh.wav", "ride.wav", "crash.wav", "tamb.wav"}) {
    write_file(dir + "/" + name, make_wav({10000}));
  }
  // 90 BPM sixteenths: steps of 7350 samples; the second bar at tempo 100 (6615),
  // whose whole bar of 4/4 (105,840 samples) the len takes. A volume of 0.7 is
  // 0.699999988 in single precision: 10000 of it is 6999.
  const VerbRun run = tab({"-"}, "tempo 90\nHH|x-x-|\nBD|o---|\ntempo 100\nSD|-X|\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string wav = render(dir, run.out);
  ASSERT_EQ(wav.size(), 44u + 2 * (4 * 7350 + 4 * 26460));
  struct Slot {
    int64_t index;
    int16_t value;
  };
  const Slot slots[] = {{0, 13998}, {1, 0},     {14699, 0}, {14700, 6999}, {14701, 0},
                        {29400, 0}, {36014, 0}, {36015, 10000}, {36016, 0}};
  for (const Slot& s : slots) EXPECT_EQ(wav_slot(wav, s.index), s.value) << s.index;
}

// The synthesized hats start with a loud value, so a closed hat shows where it begins.
TEST(ImportRender, SynthesizedHitsStartAtTheirSamples) {
  const std::string dir = make_scratch_dir();
  const VerbRun run = tab({"--synth", "--bpm", "97", "--steps-per-beat", "4", "-"}, "HH|x--x--x-|\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string wav = render(dir, run.out);
  // 97 BPM sixteenths: 2646000 / 388 = 6819.587... samples a step.
  for (const int64_t start : {int64_t{0}, int64_t{20458}, int64_t{40917}}) {
    if (start > 0) {
      EXPECT_EQ(wav_slot(wav, start - 1), 0) << start;
    }
    EXPECT_NE(wav_slot(wav, start), 0) << start;
  }
}

TEST(ImportRender, MidiTempoChangesLandOnTheirSamples) {
  if (!drumrender::midi_supported()) GTEST_SKIP() << "built without libsmf";
  const std::string dir = make_scratch_dir();
  for (const char* name : {"kick.wav", "sd.wav"}) write_file(dir + "/" + name, make_wav({10000}));
  // 480 ticks a quarter; 0.6 s a quarter, then 0.25 s from tick 480 on.
  write_file(dir + "/tempo.mid", header(1, 2, 480) + track(tempo(0, 600000) + tempo(480, 250000) + end_of_track()) +
                                     track(ev(0, {0x99, 36, 127}) + ev(480, {0x99, 38, 127}) + ev(240, {38, 127}) +
                                           ev(100, {0x99, 36, 0}) + end_of_track(380)));
  const VerbRun run = midi({dir + "/tempo.mid"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string wav = render(dir, run.out);
  // 0.6 s = 26460; + 240 ticks at 0.25 s a quarter = 0.125 s: 31972.5 -> 31972. The
  // groove ends with its 4/4 bar at tick 1920: 0.6 + 1440 / 480 x 0.25 = 1.35 s.
  EXPECT_EQ(wav.size(), 44u + 2 * 59535);
  for (const int64_t at : {int64_t{0}, int64_t{26460}, int64_t{31972}}) {
    EXPECT_EQ(wav_slot(wav, at), 10000) << at;
    EXPECT_EQ(wav_slot(wav, at + 1), 0) << at;
  }
}

}  // namespace
}  // namespace drumtest

namespace drumtest {
namespace {

// Each line's command and time: what the examples' two forms must agree on.
std::string commands_and_times(const std::string& score) {
  std::string out;
  size_t at = 0;
  while (at < score.size()) {
    const size_t end = score.find('\n', at);
    const std::string line = score.substr(at, end - at);
    out += line.substr(0, line.find(' ', line.find(' ') + 1)) + "\n";
    at = end == std::string::npos ? score.size() : end + 1;
  }
  return out;
}

TEST(ImportExamples, TheRockBeatTabAndMidiFileAgree) {
  const std::string examples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";
  const VerbRun from_tab = tab({examples + "rock-beat.tab"});
  ASSERT_EQ(from_tab.status, 0);
  EXPECT_EQ(from_tab.err, examples + "rock-beat.tab:13:4: note: 16 cells a bar of 4/4: 4 cells a beat (sixteenths)\n");
  EXPECT_EQ(from_tab.out.substr(0, 13), "len 9600 0 0\n");
  if (!drumrender::midi_supported()) GTEST_SKIP() << "built without libsmf";
  const VerbRun from_midi = midi({examples + "rock-beat.mid"});
  ASSERT_EQ(from_midi.status, 0);
  EXPECT_EQ(from_midi.err, "");
  EXPECT_EQ(commands_and_times(from_midi.out), commands_and_times(from_tab.out));
}

}  // namespace
}  // namespace drumtest
