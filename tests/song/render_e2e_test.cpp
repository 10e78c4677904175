// drumscore render run as a user runs it: drumrender's bytes for a score within
// 10 s, to a file or standard output; tabs and MIDI files as their converted
// scores; FLAC that decodes to the WAV's samples; sections; refusals and failed
// writes that leave the old file; the cache kit; many files at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#if __has_include(<sndfile.h>)
#include <sndfile.h>
// Set only when the compiler finds the libsndfile header, so the suite still builds without it;
// the decoder below then drops out and the FLAC comparison reports itself as skipped.
#define DRUMTEST_HAVE_SNDFILE 1
#endif

#include "e2e/run_binary.h"
#include "e2e/terminal_run.h"

namespace drumtest {
namespace {

const std::string kExamples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";

// The samples of a WAV file (after its 44-byte header).
std::string samples_of(const std::string& wav) { return wav.size() < 44 ? "" : wav.substr(44); }

// drumrender is the reference here: it gets the score on standard input, and its file and log are
// the expected output. Each score is rendered twice by drumscore, once quietly to compare the file
// and once with -v to compare the log.
TEST(DrumscoreRender, SameBytesAsDrumrender) {
  const std::string kit = make_kit_dir();
  for (const char* file : {"kit-groove.txt", "synth-groove.txt", "len-demo.txt"}) {
    const std::string score = read_file(kExamples + file);
    const RunResult plain = run_drumrender({"plain.wav"}, kit, score);
    ASSERT_EQ(plain.status, 0) << file;
    // No --kit is given, so the samples come from the current folder, which is the same kit folder
    // drumrender just ran in.
    const RunResult quiet = run_drumscore({"render", kExamples + file, "quiet.wav"}, kit);
    EXPECT_EQ(quiet.status, 0) << file << quiet.err;
    EXPECT_TRUE(quiet.out.empty()) << file;
    EXPECT_EQ(read_file(kit + "/quiet.wav"), read_file(kit + "/plain.wav")) << file;
    // This run starts in a fresh folder without samples, so --kit alone supplies them. Only its
    // log is compared; v.wav lands in that scratch folder and is not read.
    const RunResult verbose = run_drumscore({"render", "-v", "--kit", kit, kExamples + file, "v.wav"}, make_scratch_dir());
    EXPECT_EQ(verbose.status, 0) << file << verbose.err;
    EXPECT_EQ(verbose.out, plain.out) << file;
  }
  // Standard output takes the WAV stream alone, the log (-v) going to standard error;
  // standard input is read with -.
  const std::string score = read_file(kExamples + "kit-groove.txt");
  ASSERT_EQ(run_drumrender({"groove.wav"}, kit, score).status, 0);
  const std::string wav = read_file(kit + "/groove.wav");
  for (const char* out : {"-", "/dev/stdout"}) {
    const RunResult streamed = run_in(DRUMSCORE_BIN, {"render", "-v", "-", out}, kit, Stdin::text(score));
    EXPECT_EQ(streamed.status, 0) << out << streamed.err;
    // Compared with EXPECT_TRUE so that a mismatch prints the size and not the raw bytes of a
    // whole WAV stream.
    EXPECT_TRUE(streamed.out == wav) << out << ": " << streamed.out.size() << " bytes";
    EXPECT_NE(streamed.err.find("name=kick.wav"), std::string::npos) << out;
    EXPECT_NE(streamed.err.find("end\n"), std::string::npos) << out;
  }
  // The lost hits of len-demo are reported on standard error, and the file is still written.
  const RunResult demo = run_drumscore({"render", kExamples + "len-demo.txt", "d.wav"}, kit);
  EXPECT_NE(demo.err.find("len-demo.txt:4:1: warning: 9 hits are erased"), std::string::npos) << demo.err;
}

// Each refusal is checked twice, by its exit status and by what is on disk afterwards. Status 1 is
// a run stopped by --strict, status 2 one that could not be done at all. The steps share one
// folder and build on each other: a.wav must be absent after the strict run, is written by the
// lenient one, and later serves as the expected content of old.wav.
TEST(DrumscoreRender, StrictStoppedAndRefusedRunsWriteNothing) {
  const std::string dir = make_kit_dir();
  // The second line draws a warning but no error, so the same score is refused under --strict and
  // rendered without it.
  write_file(dir + "/warn.txt", "len 1000 0 0\ns_sn0 0 250 1\n");
  write_file(dir + "/stop.txt", "len 1000 0 0\n#bar2\n");
  write_file(dir + "/notes.txt", "keep me\n");
  write_file(dir + "/old.wav", make_wav({1, 2, 3}));

  const RunResult strict = run_drumscore({"render", "--kit", ".", "--strict", "warn.txt", "a.wav"}, dir);
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("warn.txt:2:1: warning:"), std::string::npos) << strict.err;
  EXPECT_FALSE(file_exists(dir + "/a.wav"));
  const RunResult lenient = run_drumscore({"render", "--kit", ".", "warn.txt", "a.wav"}, dir);
  EXPECT_EQ(lenient.status, 0);
  // A len of 1000 ms at 44,100 samples a second is 44,100 samples of 2 bytes, 88,200 in all, after
  // the 44-byte header. The file runs to the full len although the score's one hit draws a
  // warning.
  EXPECT_EQ(read_file(dir + "/a.wav").size(), 44U + 88200U);
  // A tab reader's warning stops it as the checker's does.
  write_file(dir + "/warn.tab", "SD|x-Z-|\n");
  const RunResult strict_tab = run_drumscore({"render", "--kit", ".", "--strict", "warn.tab", "t.wav"}, dir);
  EXPECT_EQ(strict_tab.status, 1) << strict_tab.err;
  // Column 6 counts from 1 over the whole line: S, D, the bar line, x and - take columns 1 to 5,
  // and Z is the sixth.
  EXPECT_NE(strict_tab.err.find("warn.tab:1:6: warning: unknown cell character 'Z'"), std::string::npos) << strict_tab.err;
  EXPECT_FALSE(file_exists(dir + "/t.wav"));

  const RunResult stopped = run_drumscore({"render", "--kit", ".", "stop.txt", "b.wav"}, dir);
  EXPECT_EQ(stopped.status, 2);
  EXPECT_FALSE(file_exists(dir + "/b.wav"));

  // The output is spelled differently from the input on purpose: comparing the two names as text
  // would miss that they are one file. The symbolic link below makes the same point with a name
  // that shares nothing with the input's.
  const RunResult over_score = run_drumscore({"render", "--kit", ".", "warn.txt", "./warn.txt"}, dir);
  EXPECT_EQ(over_score.status, 2);
  EXPECT_NE(over_score.err.find("the input itself"), std::string::npos) << over_score.err;
  ASSERT_EQ(::symlink("warn.txt", (dir + "/link.wav").c_str()), 0);
  const RunResult through_link = run_drumscore({"render", "--kit", ".", "warn.txt", "link.wav"}, dir);
  EXPECT_EQ(through_link.status, 2);
  EXPECT_NE(through_link.err.find("the input itself"), std::string::npos) << through_link.err;
  // Reading the score back shows that both refusals came before the file was opened for writing or
  // truncated.
  EXPECT_EQ(read_file(dir + "/warn.txt"), "len 1000 0 0\ns_sn0 0 250 1\n");

  // An existing file is judged by its content: notes.txt holds plain text, so it is kept, while
  // old.wav further down holds a WAV and may be replaced.
  const RunResult over_text = run_drumscore({"render", "--kit", ".", "warn.txt", "notes.txt"}, dir);
  EXPECT_EQ(over_text.status, 2);
  EXPECT_NE(over_text.err.find("not a WAV or FLAC file"), std::string::npos) << over_text.err;
  EXPECT_EQ(read_file(dir + "/notes.txt"), "keep me\n");

  EXPECT_EQ(run_drumscore({"render", "--kit", ".", "warn.txt", "old.wav"}, dir).status, 0);  // a WAV file is replaced
  EXPECT_EQ(read_file(dir + "/old.wav"), read_file(dir + "/a.wav"));

  // A missing folder in the output's path is an error; it is not created.
  const RunResult no_dir = run_drumscore({"render", "--kit", ".", "warn.txt", "missing/x.wav"}, dir);
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_NE(no_dir.err.find("No such file or directory"), std::string::npos) << no_dir.err;
  const RunResult no_score = run_drumscore({"render", "absent.txt", "x.wav"}, dir);
  EXPECT_EQ(no_score.status, 2);
  EXPECT_NE(no_score.err.find("absent.txt (No such file or directory)"), std::string::npos) << no_score.err;
}

// Gives 0 when the file cannot be read, so a caller must first rule out 0 before two equal numbers
// mean anything. An unchanged number shows that the file was not swapped for a new one.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The folder named in "using drumkit's kit in DIR" (up to the next blank), or "".
std::string kit_named_in(const std::string& err) {
  const std::string lead = "using drumkit's kit in ";
  const size_t at = err.find(lead);
  if (at == std::string::npos) return "";
  // From "using drumkit's kit in /c/k (written just now)" this cuts out "/c/k". If nothing follows
  // the folder, end is npos and the length below becomes huge, which substr cuts to the rest of
  // the text. A folder with a blank in its name would be cut short.
  const size_t end = err.find_first_of(" \n", at + lead.size());
  return err.substr(at + lead.size(), end - at - lead.size());
}

// The runs depend on their order: the first fills the cache, the second must find it filled, and
// the third must find it damaged. All of them start in a folder without samples, since samples in
// the current folder would win and the cache would not be used.
TEST(DrumscoreRender, CacheKitIsMadeOnceAndReused) {
  const std::string cache = make_scratch_dir();
  // Neither deep nor er exists yet, so the first run has to create the whole path below the cache
  // folder.
  ScopedEnv xdg("XDG_CACHE_HOME", (cache + "/deep/er").c_str());
  const std::string dir = make_scratch_dir();
  const std::string score = kExamples + "kit-groove.txt";

  const RunResult first = run_drumscore({"render", score, "one.wav"}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string kit = kit_named_in(first.err);
  EXPECT_EQ(kit.rfind(cache + "/deep/er/drumrender/kits/drumkit-", 0), 0U) << first.err;
  EXPECT_NE(first.err.find(kit + " (written just now)"), std::string::npos) << first.err;
  const ino_t kick = inode_of(kit + "/kick.wav");
  // Without this check a missing kick.wav would give 0 both times, and the later comparison would
  // pass on nothing.
  ASSERT_NE(kick, 0U);

  const RunResult second = run_drumscore({"render", score, "two.wav"}, dir);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("using drumkit's kit in " + kit), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("written just now"), std::string::npos) << second.err;
  // The same inode after the second run shows that the kit was reused on disk, not merely that the
  // message was left out.
  EXPECT_EQ(inode_of(kit + "/kick.wav"), kick);
  EXPECT_EQ(read_file(dir + "/one.wav"), read_file(dir + "/two.wav"));

  // A kit that lost a file is written again, whole.
  ASSERT_EQ(::unlink((kit + "/ride.wav").c_str()), 0);
  const RunResult again = run_drumscore({"render", score, "again.wav"}, dir);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("written just now"), std::string::npos) << again.err;
  EXPECT_TRUE(file_exists(kit + "/ride.wav"));
  EXPECT_EQ(read_file(dir + "/again.wav"), read_file(dir + "/one.wav"));

  const std::string drumkit_dir = make_kit_dir();
  ASSERT_EQ(run_drumrender({"plain.wav"}, drumkit_dir, read_file(score)).status, 0);
  // The cached kit must give the same sound as the one drumkit writes itself, here checked through
  // a whole render.
  EXPECT_EQ(read_file(dir + "/one.wav"), read_file(drumkit_dir + "/plain.wav"));

  // Without XDG_CACHE_HOME the kit goes under HOME.
  const std::string home = make_scratch_dir();
  // XDG_CACHE_HOME has to go first, because HOME is consulted only without it.
  ScopedEnv no_xdg("XDG_CACHE_HOME", nullptr);
  ScopedEnv new_home("HOME", home.c_str());
  const RunResult by_home = run_drumscore({"render", score, "three.wav"}, dir);
  EXPECT_EQ(by_home.status, 0) << by_home.err;
  EXPECT_EQ(kit_named_in(by_home.err).rfind(home + "/.cache/drumrender/kits/drumkit-", 0), 0U) << by_home.err;
  EXPECT_TRUE(file_exists(kit_named_in(by_home.err) + "/tamb.wav"));

  // The seven files in the current folder win over the cache.
  const RunResult local = run_drumscore({"render", score, "four.wav"}, drumkit_dir);
  EXPECT_EQ(local.status, 0);
  // A reused cache kit is announced too, as the second run showed, so silence here means that the
  // cache was passed over, although HOME now holds a complete kit.
  EXPECT_EQ(local.err.find("using drumkit's kit"), std::string::npos) << local.err;
}

TEST(DrumscoreRender, AScoreIsReadWhereItLiesHoweverLarge) {
  // Past the 64 MiB a tab or a MIDI file may hold in memory: a score in a file is
  // never read into memory, so it renders as drumrender renders it.
  const std::string kit = make_kit_dir();
  // The 65 MiB of blanks sit between two hits on a line of their own, so the second hit is heard
  // only if reading goes on through all of them. The text is one MiB past the limit that applies
  // to tabs and MIDI files.
  const std::string score =
      "len 1000 0 0\ns_bd0 0 50 1\n" + std::string((size_t{65} << 20), ' ') + "\ns_sd0 500 100 1\n";
  write_file(kit + "/large.txt", score);
  ASSERT_EQ(run_drumrender({"plain.wav"}, kit, score).status, 0);
  const RunResult r = run_drumscore({"render", "large.txt", "large.wav"}, kit);
  // The message is cut to 2,000 characters, so that a failure on this huge input cannot flood the
  // test log.
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_TRUE(read_file(kit + "/large.wav") == read_file(kit + "/plain.wav"));
}

// drumrender renders only the first 10 s, so it can vouch for that part alone. What lies beyond is
// checked by position: the tail of the snare, the kick sample and the exact length.
TEST(DrumscoreRender, LongScoreRendersWholeWithDrumrendersFirstTenSeconds) {
  const std::string kit = make_kit_dir();
  // A snare across the 10-second mark, a kick sample at 15 s, a crash ringing past
  // the end at 30 s and a hit past it.
  const std::string score = "len 30000 0 0\ns_bd0 0 250 1\ns_sd0 9900 200 1\ns_bd 15000 0 1\n"
                            "s_crash 29000 0 0.5\ns_bd0 31000 250 1\n";
  write_file(kit + "/long.txt", score);
  ASSERT_EQ(run_drumrender({"ten.wav"}, kit, score).status, 0);
  const RunResult r = run_drumscore({"render", "long.txt", "long.wav"}, kit);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string wav = read_file(kit + "/long.wav");
  // The file covers 30 s, which is 1,323,000 samples at 44,100 a second. Neither the ringing crash
  // nor the hit at 31 s may lengthen it.
  ASSERT_EQ(wav.size(), 44U + 2U * 1323000U);
  const std::string ten = read_file(kit + "/ten.wav");
  EXPECT_TRUE(samples_of(ten) == samples_of(wav).substr(0, 2 * 441000));
  // The snare starts at 9.9 s and lasts 200 ms, so 100 ms of it, 4,410 samples, fall after sample
  // 441,000. A renderer that worked in 10-second pieces and dropped what was sounding at the join
  // would leave only zeros here.
  const std::string past_ten = samples_of(wav).substr(2 * 441000, 2 * 4410);
  EXPECT_NE(past_ten.find_first_not_of('\0'), std::string::npos) << "the snare goes on past 10 s";
  const std::string kick = samples_of(read_file(kit + "/kick.wav"));
  // 15 s is sample 661,500. Nothing else sounds there and the hit has level 1, so the sample must
  // appear byte for byte.
  EXPECT_TRUE(samples_of(wav).substr(2 * 661500, kick.size()) == kick) << "the kick sample at 15 s";
  // Cut at 10 s, the render is drumrender's file, byte for byte.
  ASSERT_EQ(run_drumscore({"render", "--to", "10", "long.txt", "cut.wav"}, kit).status, 0);
  EXPECT_TRUE(read_file(kit + "/cut.wav") == ten);
  // A song longer than --max-length is refused, nothing written.
  const RunResult too_long = run_drumscore({"render", "--max-length", "20", "long.txt", "no.wav"}, kit);
  EXPECT_EQ(too_long.status, 2);
  EXPECT_NE(too_long.err.find("the score's len reaches 30.000 s, past --max-length (20.000 s)"), std::string::npos)
      << too_long.err;
  EXPECT_FALSE(file_exists(kit + "/no.wav"));
}

// Each file takes two routes that must meet: converted to a score that drumrender plays, and
// rendered directly. The same options go to both, since --bpm and --synth change the score itself.
TEST(DrumscoreRender, TabsAndMidiFilesRenderAsTheirConvertedScores) {
  const std::string kit = make_kit_dir();
  struct Case {
    const char* verb;   // the converter
    const char* file;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"midi", "rock-beat.mid", {}},
      {"midi", "rock-beat.mid", {"--synth"}},
      {"tab", "rock-beat.tab", {}},
      {"tab", "rock-beat.tab", {"--bpm", "140", "--synth"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> convert = {c.verb};
    convert.insert(convert.end(), c.options.begin(), c.options.end());
    convert.push_back(kExamples + c.file);
    const RunResult score = run_drumscore(convert, kit);
    ASSERT_EQ(score.status, 0) << c.file << score.err;
    // The converter prints the score on standard output, which is passed on unchanged as
    // drumrender's input.
    ASSERT_EQ(run_drumrender({"plain.wav"}, kit, score.out).status, 0);
    std::vector<std::string> render = {"render"};
    render.insert(render.end(), c.options.begin(), c.options.end());
    render.insert(render.end(), {kExamples + c.file, "song.wav"});
    const RunResult r = run_drumscore(render, kit);
    EXPECT_EQ(r.status, 0) << c.file << r.err;
    EXPECT_TRUE(read_file(kit + "/song.wav") == read_file(kit + "/plain.wav")) << c.file;
  }
  // A tab whose notes hold a score line reads as both: --input says which.
  write_file(kit + "/notes.tab", "len 1000 0 0\nHH |x-x-x-x-x-x-x-x-|\n");
  const RunResult both = run_drumscore({"render", "notes.tab", "both.wav"}, kit);
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("notes.tab reads as a tab (line 2) and as a score (line 1): say which with --input"),
            std::string::npos) << both.err;
  // An ambiguous input is refused, not settled by a preference, so no file may appear until
  // --input decides.
  EXPECT_FALSE(file_exists(kit + "/both.wav"));
  const RunResult as_tab = run_drumscore({"render", "--input", "tab", "notes.tab", "tab.wav"}, kit);
  EXPECT_EQ(as_tab.status, 0) << as_tab.err;
  EXPECT_EQ(read_file(kit + "/tab.wav").size(), 44U + 2U * 88200U);  // a bar of eighths at 120 BPM
  const RunResult as_score = run_drumscore({"render", "--input=score", "notes.tab", "score.wav"}, kit);
  EXPECT_EQ(as_score.status, 0) << as_score.err;
  // Read as a score, the same file lasts its len of 1000 ms, 44,100 samples, half of what the tab
  // gives. The lengths alone therefore show which reader ran.
  EXPECT_EQ(read_file(kit + "/score.wav").size(), 44U + 2U * 44100U);
  EXPECT_NE(as_score.err.find("notes.tab:2:1: warning:"), std::string::npos) << as_score.err;
}

// Every case ends with the same output name, so one check for out.wav covers them all. The
// expected message is matched as a piece of standard error, which lets a case name only the part
// that matters.
TEST(DrumscoreRender, InputsAndSectionsThatCannotBeRenderedWriteNothing) {
  const std::string kit = make_kit_dir();
  write_file(kit + "/blank.txt", " \n\n");
  write_file(kit + "/score.txt", "len 1000 0 0\ns_bd0 0 250 1\n");
  struct Case {
    std::vector<std::string> args;   // before the output name
    std::string input;               // standard input
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"-"}, "", 2, "<stdin> is empty: nothing to render"},
      {{"blank.txt"}, "", 2, "blank.txt is empty"},
      {{"--input", "midi", "score.txt"}, "", 2, "score.txt cannot be read as a MIDI file"},
      {{"--input", "wav", "score.txt"}, "", 2, "--input is score, tab, midi or auto, not wav"},
      {{"--from", "1:1", "score.txt"}, "", 2, "BAR:BEAT needs the bars of a tab or a MIDI file"},
      {{"--from", "1", "score.txt"}, "", 2, "--from 1 lies at or past the end of the song (1.000 s)"},
      {{"--from", "0.5", "--to", "0.2", "score.txt"}, "", 2, "--to 0.2 is not after --from 0.5"},
      {{"--to", "ten", "score.txt"}, "", 2, "--to: a time is seconds"},
      {{"-j", "2", "score.txt"}, "", 2, "-j and --format go with --out-dir"},
      // A usage error of the batch options ends with the help hint, as the others do.
      {{"--format", "ogg", "--out-dir", "o", "score.txt"}, "", 2, "Try 'drumscore render --help'.\n"},
      {{"-j", "0", "--out-dir", "o", "score.txt"}, "", 2, "Try 'drumscore render --help'.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // In the cases with --out-dir this last name is one more input, not the output; the usage
    // error comes first either way.
    args.push_back("out.wav");
    const RunResult r = run_in(DRUMSCORE_BIN, args, kit, Stdin::text(c.input));
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(kit + "/out.wav")) << c.message;
  }
}

// A section must equal the same stretch cut from the whole render, so a hit that began before
// --from still rings into it. Starting the song afresh at --from would fail here.
TEST(DrumscoreRender, SectionIsASliceOfTheWholeRender) {
  const std::string kit = make_kit_dir();
  // first and count are in samples at 44,100 a second; a count of -1 stands for everything up to
  // the end of the whole render, and a null to leaves out --to.
  struct Case {
    const char* file;
    const char* from;
    const char* to;
    int64_t first;   // slot
    int64_t count;
  };
  // Seconds convert directly: 3.25 x 44,100 = 143,325. In BAR:BEAT both numbers count from 1, and
  // a beat at 100 BPM is 0.6 s or 26,460 samples. So 1:3 lies 2 beats in, at 52,920, and 4:2 lies
  // 3 bars and 1 beat in, 13 x 26,460 = 343,980.
  const Case cases[] = {
      {"kit-groove.txt", "1", "2.5", 44100, 66150},
      {"kit-groove.txt", "3.25", nullptr, 143325, -1},        // to the end
      {"rock-beat.mid", "2:1", "3:1", 105840, 105840},        // a bar of 4/4 at 100 BPM is 2.4 s
      {"rock-beat.mid", "1:3", "1:4", 52920, 26460},
      {"rock-beat.tab", "2:1", "5:1", 105840, 317520},        // to the end of the last bar
      {"rock-beat.tab", "4:2", nullptr, 343980, -1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run_drumscore({"render", kExamples + c.file, "whole.wav"}, kit).status, 0);
    const std::string whole = samples_of(read_file(kit + "/whole.wav"));
    std::vector<std::string> args = {"render", "--from", c.from};
    if (c.to != nullptr) args.insert(args.end(), {"--to", c.to});
    args.insert(args.end(), {kExamples + c.file, "part.wav"});
    const RunResult r = run_drumscore(args, kit);
    ASSERT_EQ(r.status, 0) << c.from << r.err;
    const std::string part = read_file(kit + "/part.wav");
    // whole is counted in bytes, two to a sample, so it is halved before first is taken off.
    const size_t count = c.count < 0 ? whole.size() / 2 - static_cast<size_t>(c.first) : static_cast<size_t>(c.count);
    EXPECT_EQ(part.size(), 44 + 2 * count) << c.from;
    EXPECT_TRUE(samples_of(part) == whole.substr(2 * static_cast<size_t>(c.first), 2 * count)) << c.from;
  }
}

#ifdef DRUMTEST_HAVE_SNDFILE
// The samples of the sound file at path as libsndfile decodes them, and its format.
std::vector<int16_t> decode(const std::string& path, SF_INFO* info) {
  *info = SF_INFO{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  if (file == nullptr) return {};
  // Read to the end: a FLAC file of no samples says its length is unknown.
  std::vector<int16_t> values;
  int16_t block[4096];
  // sf_read_short counts single values and returns 0 at the end, so the last block may be partly
  // filled and only got values are kept.
  for (sf_count_t got; (got = sf_read_short(file, block, 4096)) > 0;) values.insert(values.end(), block, block + got);
  sf_close(file);
  return values;
}
#endif

TEST(DrumscoreRender, FlacDecodesToTheSamplesOfTheWav) {
#ifndef DRUMTEST_HAVE_SNDFILE
  GTEST_SKIP() << "the tests are built without libsndfile";
#else
  const std::string kit = make_kit_dir();
  // A song of no samples is a FLAC file that holds none, not an empty file.
  write_file(kit + "/silent.txt", "len 0 0 0\ns_bd0 0 100 1\n");
  // The three inputs cover the kit's samples, the other example score and a song of zero length,
  // whose FLAC must still open and report its rate and channel.
  for (const std::string& file : {kExamples + "kit-groove.txt", kExamples + "synth-groove.txt", kit + "/silent.txt"}) {
    ASSERT_EQ(run_drumscore({"render", file, "song.wav"}, kit).status, 0);
    // The capital letters check that the ending selects FLAC whatever its case.
    const RunResult r = run_drumscore({"render", file, "song.FLAC"}, kit);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(kit + "/song.FLAC").rfind("fLaC", 0), 0U);
    SF_INFO info;
    const std::vector<int16_t> flac = decode(kit + "/song.FLAC", &info);
    EXPECT_EQ(info.samplerate, 44100) << file;
    EXPECT_EQ(info.channels, 1) << file;
    const std::string wav = samples_of(read_file(kit + "/song.wav"));
    // This must stop the test on a mismatch: std::equal below walks as many values as flac holds
    // and would run past the end of a shorter WAV.
    ASSERT_EQ(flac.size() * 2, wav.size()) << file;
    EXPECT_TRUE(std::equal(flac.begin(), flac.end(), reinterpret_cast<const int16_t*>(wav.data()))) << file;
  }
#endif
}

// The new render must not touch the old file until it is complete. A write that fails midway has
// to leave the old bytes in place and no temporary file behind.
TEST(DrumscoreRender, FailedWriteLeavesTheOldFileAsItWas) {
  const std::string kit = make_kit_dir();
  const std::string old_wav = make_wav({1, 2, 3});
  // The fLaC at the start is needed: without it the file would be refused as neither WAV nor FLAC,
  // and the failing write would not be reached.
  const std::string old_flac = "fLaC and the rest of an older render";
  write_file(kit + "/old.wav", old_wav);
  write_file(kit + "/old.flac", old_flac);
  // A file size limit of 32 KiB fails every write of a 10-second render, as a full disk does.
  for (const char* out : {"old.wav", "old.flac"}) {
    // Exceeding the limit normally kills the process with SIGXFSZ. The shell ignores the signal,
    // and an ignored signal stays ignored across exec, so drumscore sees a failed write that it
    // can report.
    const std::string command = "trap '' XFSZ; ulimit -f 64; exec '" + std::string(DRUMSCORE_BIN) + "' render '" +
                                kExamples + "kit-groove.txt' " + out;
    const RunResult r = run_in("/bin/sh", {"-c", command}, kit, Stdin::text(""));
    EXPECT_EQ(r.status, 2) << out << r.err;
    EXPECT_NE(r.err.find(std::string("cannot write ") + out), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(kit + "/old.wav"), old_wav);
  EXPECT_EQ(read_file(kit + "/old.flac"), old_flac);
  // ls -A also lists names that start with a dot, so a hidden leftover would show up.
  const RunResult listing = run_in("/bin/sh", {"-c", "ls -A"}, kit, Stdin::text(""));
  EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << listing.out;
}

// Single renders made beforehand are the reference for the batch. One bad input must not stop the
// others, so the four inputs mix two good ones, one whose output name clashes and one that does
// not exist.
TEST(DrumscoreRenderBatch, EveryInputRendersAsAloneAndFailuresAreNamed) {
  const std::string kit = make_kit_dir();
  const std::string score = kExamples + "kit-groove.txt";
  const std::string midi = kExamples + "rock-beat.mid";
  ASSERT_EQ(run_drumscore({"render", score, "groove.wav"}, kit).status, 0);
  ASSERT_EQ(run_drumscore({"render", midi, "rock.wav"}, kit).status, 0);
  // rock-beat.tab would write the file rock-beat.mid writes; absent.mid cannot be read.
  const RunResult r = run_drumscore({"render", "-j", "2", "--out-dir", "out", score, midi, kExamples + "rock-beat.tab",
                                 "absent.mid"}, kit);
  // Status 1 tells of a batch that ran with some failures, unlike the 2 of a command that could
  // not start its work.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(read_file(kit + "/out/kit-groove.wav") == read_file(kit + "/groove.wav"));
  EXPECT_TRUE(read_file(kit + "/out/rock-beat.wav") == read_file(kit + "/rock.wav"));
  EXPECT_NE(r.err.find("drumscore render: absent.mid: failed: cannot read absent.mid (No such file or directory)"),
            std::string::npos) << r.err;
  // Of two inputs with the same output name the earlier one keeps it, which is why the MIDI file
  // is written and the tab is named as the failure.
  EXPECT_NE(r.err.find("rock-beat.tab: failed: its output out/rock-beat.wav is also that of " + midi),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 of 4 written to out; 2 failed:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress line on a pipe";
  EXPECT_TRUE(r.out.empty());

  const RunResult flac = run_drumscore({"render", "--out-dir", "flac", "--format", "flac", score}, kit);
  // A drumscore built without FLAC refuses the format, and the rest of the test then has nothing
  // to check.
  if (flac.status == 2 && flac.err.find("without FLAC support") != std::string::npos) return;
  EXPECT_EQ(flac.status, 0) << flac.err;
  // A batch without failures prints nothing at all when standard error is a pipe.
  EXPECT_TRUE(flac.err.empty()) << flac.err;
  EXPECT_EQ(read_file(kit + "/flac/kit-groove.flac").rfind("fLaC", 0), 0U);
}

// Runs drumscore in dir with its standard error on a pseudo-terminal; what the
// terminal showed.
std::string terminal_of(const std::vector<std::string>& args, const std::string& dir) {
  int master = -1;
  // forkpty puts all three standard streams of the child on the new terminal. The child then
  // points input and output at /dev/null, so what the parent reads is standard error alone.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (::chdir(dir.c_str()) != 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) _exit(127);
    std::vector<char*> argv = {const_cast<char*>(DRUMSCORE_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DRUMSCORE_BIN, argv.data());
    // Reached only if execv fails. _exit leaves at once, so the copied test process neither runs
    // exit handlers nor flushes its buffers a second time.
    _exit(127);
  }
  std::string shown;
  char block[4096];
  // The terminal is drained before the child is waited for; the other way round, a child with much
  // to print could block on a full terminal buffer and never end.
  for (;;) {
    const ssize_t got = ::read(master, block, sizeof block);
    if (got <= 0) break;  // EIO once the program has closed the terminal
    shown.append(block, static_cast<size_t>(got));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return shown;
}

// With a terminal as standard input the program would seem to hang, so it must say what it waits
// for. The typed score must still render as drumrender renders the same text from a pipe.
TEST(DrumscoreRender, InputTypedOnATerminalIsAskedToEnd) {
  const std::string kit = make_kit_dir();
  TerminalRun how;
  how.stdin_terminal = true;
  how.input = "len 100 0 0\ns_bd0 0 50 1\n";
  const RunResult r = run_on_terminal(DRUMSCORE_BIN, {"render", "-", "typed.wav"}, kit, how);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("drumscore render: reading the input from the terminal; end it with Ctrl-D\n"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(run_drumrender({"plain.wav"}, kit, how.input).status, 0);
  EXPECT_EQ(read_file(kit + "/typed.wav"), read_file(kit + "/plain.wav"));
}

// One worker keeps the order of events fixed. The pieces looked for stop short of line ends,
// because a terminal by default turns a line feed into CR LF.
TEST(DrumscoreRenderBatch, ProgressLineOnATerminal) {
  const std::string kit = make_kit_dir();
  const std::string shown = terminal_of({"render", "-j", "1", "--out-dir", "out", kExamples + "kit-groove.txt",
                                         kExamples + "synth-groove.txt", "absent.mid"}, kit);
  // The carriage return goes back to the start of the line and ESC [K clears what is left of a
  // longer earlier text, so each state is drawn over the last.
  EXPECT_NE(shown.find("\rdrumscore render: 0/3 done, 0 failed\033[K"), std::string::npos) << shown;
  // A failure is printed over the line, which is drawn again under it.
  EXPECT_NE(shown.find("\r\033[Kdrumscore render: absent.mid: failed: cannot read absent.mid"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("2 of 3 written to out; 1 failed: absent.mid"), std::string::npos) << shown;
}

}  // namespace
}  // namespace drumtest
