// drumscore run as a user runs it: verbs and their statuses, check's report on
// standard output, render giving drumrender's bytes, its refusals, the cache kit
// and the SVG picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

const std::string kExamples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";

RunResult drumscore(const std::vector<std::string>& args, const std::string& dir, const std::string& input = "") {
  return run_in(DRUMSCORE_BIN, args, dir, Stdin::text(input));
}

std::string kit_dir() {
  const std::string dir = make_scratch_dir();
  EXPECT_EQ(run_in(DRUMKIT_BIN, {"."}, dir, Stdin::text("")).status, 0);
  return dir;
}

TEST(DrumscoreFront, HelpVersionAndUnknownVerbs) {
  const std::string dir = make_scratch_dir();
  const RunResult help = drumscore({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("check"), std::string::npos);
  EXPECT_NE(help.out.find("render"), std::string::npos);
  const RunResult version = drumscore({"--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("drumscore (drumrender) 1.", 0), 0U) << version.out;
  for (const char* verb : {"check", "render", "kit"}) {
    const RunResult verb_help = drumscore({verb, "--help"}, dir);
    EXPECT_EQ(verb_help.status, 0) << verb;
    EXPECT_NE(verb_help.out.find(std::string("usage: drumscore ") + verb), std::string::npos) << verb_help.out;
  }
  struct Bad {
    std::vector<std::string> args;
  };
  const Bad bad[] = {{{}}, {{"play"}}, {{"check", "--bogus"}}, {{"check", "a", "b"}}, {{"render", "only-one"}},
                     {{"render", "--kit"}}, {{"kit"}}, {{"kit", "frob"}}, {{"kit", "show"}}, {{"kit", "make", "k"}},
                     {{"kit", "list", "x"}}, {{"render", "--map", "s_bd0=Kick", "s.txt", "o.wav"}}};
  for (const Bad& b : bad) {
    const RunResult r = drumscore(b.args, dir);
    EXPECT_EQ(r.status, 2) << (b.args.empty() ? "" : b.args[0]);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
}

TEST(DrumscoreCheck, ReportOnStandardOutputAndStatus) {
  const std::string dir = kit_dir();
  struct Case {
    const char* rule;
    std::string score;
    int status;
    const char* first_line;  // "" when only the summary is expected
  };
  const Case cases[] = {
      {"clean", "len 1000 0 0\ns_bd0 0 250 1\n", 0, ""},
      {"note only", "len 1000 0 0\ns_bd0 0 250 1 x\n", 0, "<stdin>:2:15: note: "},
      {"warning", "len 1000 0 0\ns_sn0 0 250 1\n", 1, "<stdin>:2:1: warning: unknown name `s_sn0`"},
      {"error", "len 1000 0 0\n#bar2\n", 2, "<stdin>:2:1: error: no space after the name"},
  };
  for (const Case& c : cases) {
    const RunResult r = drumscore({"check"}, dir, c.score);
    EXPECT_EQ(r.status, c.status) << c.rule << "\n" << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_EQ(lines, std::string(c.first_line).empty() ? 1U : 2U) << c.rule << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0U) << c.rule << "\n" << r.out;
    EXPECT_NE(r.out.find("<stdin>: "), std::string::npos) << r.out;  // the summary
  }
  // A file is named as given; "-" reads standard input; an unreadable one is an error.
  write_file(dir + "/s.txt", "len 1000 0 0\nS_BD0 0 250 1\n");
  EXPECT_EQ(drumscore({"check", "s.txt"}, dir).out.rfind("s.txt:2:1: warning:", 0), 0U);
  EXPECT_EQ(drumscore({"check", "-"}, dir, "S_BD0 0 1 1\n").out.rfind("<stdin>:1:1:", 0), 0U);
  const RunResult missing = drumscore({"check", "nothing.txt"}, dir);
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.out.empty()) << missing.out;
  EXPECT_EQ(missing.err, "drumscore: nothing.txt: No such file or directory\n");
  const RunResult no_kit = drumscore({"check", "--kit", "/nonexistent"}, dir, "len 1000 0 0\n");
  EXPECT_EQ(no_kit.status, 2);
  EXPECT_EQ(no_kit.err, "drumscore: --kit /nonexistent: no such folder\n");
}

TEST(DrumscoreCheck, SamplesComeFromTheKitAndTheLogStaysHidden) {
  const std::string kit = kit_dir();
  const std::string dir = make_scratch_dir();
  const std::string score = read_file(kExamples + "kit-groove.txt");
  const RunResult with_kit = drumscore({"check", "--kit", kit}, dir, score);
  EXPECT_EQ(with_kit.status, 0) << with_kit.out;
  EXPECT_EQ(std::count(with_kit.out.begin(), with_kit.out.end(), '\n'), 1) << with_kit.out;
  EXPECT_EQ(with_kit.out.find("name="), std::string::npos);
  const RunResult here = drumscore({"check"}, kit, score);  // the current folder is the default kit
  EXPECT_EQ(here.status, 0) << here.out;
  // Without a kit here, check uses the kit render would use, and says which.
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  const RunResult without = drumscore({"check"}, dir, score);
  EXPECT_EQ(without.status, 0) << without.out;
  EXPECT_NE(without.err.find("this check and `drumscore render` use drumkit's kit in "), std::string::npos)
      << without.err;
}

TEST(DrumscoreRender, SameBytesAsDrumrender) {
  const std::string kit = kit_dir();
  for (const char* file : {"kit-groove.txt", "synth-groove.txt", "len-demo.txt"}) {
    const std::string score = read_file(kExamples + file);
    const RunResult plain = run_drumrender({"plain.wav"}, kit, score);
    ASSERT_EQ(plain.status, 0) << file;
    const RunResult quiet = drumscore({"render", kExamples + file, "quiet.wav"}, kit);
    EXPECT_EQ(quiet.status, 0) << file << quiet.err;
    EXPECT_TRUE(quiet.out.empty()) << file;
    EXPECT_EQ(read_file(kit + "/quiet.wav"), read_file(kit + "/plain.wav")) << file;
    const RunResult verbose = drumscore({"render", "-v", "--kit", kit, kExamples + file, "v.wav"}, make_scratch_dir());
    EXPECT_EQ(verbose.status, 0) << file << verbose.err;
    EXPECT_EQ(verbose.out, plain.out) << file;
  }
  // The lost hits of len-demo are reported on standard error, and the file is still written.
  const RunResult demo = drumscore({"render", kExamples + "len-demo.txt", "d.wav"}, kit);
  EXPECT_NE(demo.err.find("len-demo.txt:4:1: warning: 9 hits are erased"), std::string::npos) << demo.err;
}

TEST(DrumscoreRender, StrictStoppedAndRefusedRunsWriteNothing) {
  const std::string dir = kit_dir();
  write_file(dir + "/warn.txt", "len 1000 0 0\ns_sn0 0 250 1\n");
  write_file(dir + "/stop.txt", "len 1000 0 0\n#bar2\n");
  write_file(dir + "/notes.txt", "keep me\n");
  write_file(dir + "/old.wav", make_wav({1, 2, 3}));

  const RunResult strict = drumscore({"render", "--kit", ".", "--strict", "warn.txt", "a.wav"}, dir);
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("warn.txt:2:1: warning:"), std::string::npos) << strict.err;
  EXPECT_FALSE(file_exists(dir + "/a.wav"));
  const RunResult lenient = drumscore({"render", "--kit", ".", "warn.txt", "a.wav"}, dir);
  EXPECT_EQ(lenient.status, 0);
  EXPECT_EQ(read_file(dir + "/a.wav").size(), 44U + 88200U);

  const RunResult stopped = drumscore({"render", "--kit", ".", "stop.txt", "b.wav"}, dir);
  EXPECT_EQ(stopped.status, 2);
  EXPECT_FALSE(file_exists(dir + "/b.wav"));

  const RunResult over_score = drumscore({"render", "--kit", ".", "warn.txt", "./warn.txt"}, dir);
  EXPECT_EQ(over_score.status, 2);
  EXPECT_NE(over_score.err.find("the score itself"), std::string::npos) << over_score.err;
  EXPECT_EQ(read_file(dir + "/warn.txt"), "len 1000 0 0\ns_sn0 0 250 1\n");

  const RunResult over_text = drumscore({"render", "--kit", ".", "warn.txt", "notes.txt"}, dir);
  EXPECT_EQ(over_text.status, 2);
  EXPECT_NE(over_text.err.find("not a WAV file"), std::string::npos) << over_text.err;
  EXPECT_EQ(read_file(dir + "/notes.txt"), "keep me\n");

  EXPECT_EQ(drumscore({"render", "--kit", ".", "warn.txt", "old.wav"}, dir).status, 0);  // a WAV file is replaced
  EXPECT_EQ(read_file(dir + "/old.wav"), read_file(dir + "/a.wav"));

  const RunResult no_dir = drumscore({"render", "--kit", ".", "warn.txt", "missing/x.wav"}, dir);
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_NE(no_dir.err.find("No such file or directory"), std::string::npos) << no_dir.err;
  const RunResult no_score = drumscore({"render", "absent.txt", "x.wav"}, dir);
  EXPECT_EQ(no_score.status, 2);
  EXPECT_NE(no_score.err.find("absent.txt (No such file or directory)"), std::string::npos) << no_score.err;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The folder named in "using drumkit's kit in DIR" (up to the next blank), or "".
std::string kit_named_in(const std::string& err) {
  const std::string lead = "using drumkit's kit in ";
  const size_t at = err.find(lead);
  if (at == std::string::npos) return "";
  const size_t end = err.find_first_of(" \n", at + lead.size());
  return err.substr(at + lead.size(), end - at - lead.size());
}

TEST(DrumscoreRender, CacheKitIsMadeOnceAndReused) {
  const std::string cache = make_scratch_dir();
  ScopedEnv xdg("XDG_CACHE_HOME", (cache + "/deep/er").c_str());
  const std::string dir = make_scratch_dir();
  const std::string score = kExamples + "kit-groove.txt";

  const RunResult first = drumscore({"render", score, "one.wav"}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string kit = kit_named_in(first.err);
  EXPECT_EQ(kit.rfind(cache + "/deep/er/drumrender/kits/drumkit-", 0), 0U) << first.err;
  EXPECT_NE(first.err.find(kit + " (written just now)"), std::string::npos) << first.err;
  const ino_t kick = inode_of(kit + "/kick.wav");
  ASSERT_NE(kick, 0U);

  const RunResult second = drumscore({"render", score, "two.wav"}, dir);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("using drumkit's kit in " + kit), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("written just now"), std::string::npos) << second.err;
  EXPECT_EQ(inode_of(kit + "/kick.wav"), kick);
  EXPECT_EQ(read_file(dir + "/one.wav"), read_file(dir + "/two.wav"));

  // A kit that lost a file is written again, whole.
  ASSERT_EQ(::unlink((kit + "/ride.wav").c_str()), 0);
  const RunResult again = drumscore({"render", score, "again.wav"}, dir);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("written just now"), std::string::npos) << again.err;
  EXPECT_TRUE(file_exists(kit + "/ride.wav"));
  EXPECT_EQ(read_file(dir + "/again.wav"), read_file(dir + "/one.wav"));

  const std::string drumkit_dir = kit_dir();
  ASSERT_EQ(run_drumrender({"plain.wav"}, drumkit_dir, read_file(score)).status, 0);
  EXPECT_EQ(read_file(dir + "/one.wav"), read_file(drumkit_dir + "/plain.wav"));

  // Without XDG_CACHE_HOME the kit goes under HOME.
  const std::string home = make_scratch_dir();
  ScopedEnv no_xdg("XDG_CACHE_HOME", nullptr);
  ScopedEnv new_home("HOME", home.c_str());
  const RunResult by_home = drumscore({"render", score, "three.wav"}, dir);
  EXPECT_EQ(by_home.status, 0) << by_home.err;
  EXPECT_EQ(kit_named_in(by_home.err).rfind(home + "/.cache/drumrender/kits/drumkit-", 0), 0U) << by_home.err;
  EXPECT_TRUE(file_exists(kit_named_in(by_home.err) + "/tamb.wav"));

  // The seven files in the current folder win over the cache.
  const RunResult local = drumscore({"render", score, "four.wav"}, drumkit_dir);
  EXPECT_EQ(local.status, 0);
  EXPECT_EQ(local.err.find("using drumkit's kit"), std::string::npos) << local.err;
}

TEST(DrumscoreCheck, SvgPictureOpensInRsvgConvert) {
  const std::string dir = kit_dir();
  const RunResult r = drumscore({"check", "--svg", "groove.svg", kExamples + "kit-groove.txt"}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string svg = read_file(dir + "/groove.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0U);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(svg.find("s_crash"), std::string::npos);
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") == 0) {
    const std::string command = "rsvg-convert -o '" + dir + "/groove.png' '" + dir + "/groove.svg'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_GT(read_file(dir + "/groove.png").size(), 1000U);
  }
  const RunResult unwritable = drumscore({"check", "--svg", "no/such/dir.svg", kExamples + "synth-groove.txt"}, dir);
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_NE(unwritable.err.find("No such file or directory"), std::string::npos);
}

TEST(DrumscoreCheck, ThePictureNeverReplacesTheScoreNorLeavesACutFile) {
  const std::string dir = make_scratch_dir();
  const std::string score = "len 1000 0 0\ns_bd0 0 250 1\n";
  write_file(dir + "/s.txt", score);
  ASSERT_EQ(::symlink("s.txt", (dir + "/soft.svg").c_str()), 0);
  ASSERT_EQ(::link((dir + "/s.txt").c_str(), (dir + "/hard.svg").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    Stdin input;
  };
  const Case refused[] = {{{"check", "--svg", "s.txt", "s.txt"}, Stdin::text("")},
                          {{"check", "--svg", "./soft.svg", "s.txt"}, Stdin::text("")},
                          {{"check", "--svg", "hard.svg", "s.txt"}, Stdin::text("")},
                          {{"check", "--svg", "s.txt"}, Stdin::path("s.txt")}};
  for (const Case& c : refused) {
    const RunResult r = run_in(DRUMSCORE_BIN, c.args, dir, c.input);
    EXPECT_EQ(r.status, 2) << c.args[2];
    EXPECT_NE(r.err.find("over the score itself"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir + "/s.txt"), score);
  }
  // A picture that cannot be written whole leaves the old one and no temporary file.
  write_file(dir + "/old.svg", "an old picture");
  const RunResult cut = run_in("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" check --svg old.svg s.txt", DRUMSCORE_BIN},
                                dir, Stdin::text(""));
  EXPECT_EQ(cut.status, 2) << cut.err;
  EXPECT_NE(cut.err.find("cannot write old.svg"), std::string::npos) << cut.err;
  EXPECT_EQ(read_file(dir + "/old.svg"), "an old picture");
  const RunResult whole = drumscore({"check", "--svg", "old.svg", "s.txt"}, dir);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(read_file(dir + "/old.svg").rfind("<?xml", 0), 0U);
  const std::string listing = run_in("/bin/ls", {"-A"}, dir, Stdin::text("")).out;
  EXPECT_EQ(listing, "hard.svg\nold.svg\ns.txt\nsoft.svg\n");
}

TEST(DrumscoreCheck, AMillionHitsMakeASmallPictureThatDraws) {
  const std::string dir = make_scratch_dir();
  std::string score = "len 10000 0 0\n";
  score.reserve(24 * 1000000);
  const char* const kNames[] = {"s_hhc0", "s_bd0", "s_sd0"};
  for (int i = 0; i < 1000000; ++i) {
    score.append(kNames[i % 3]).append(" ").append(std::to_string(i / 100)).append(".");
    score.append(std::to_string(i % 100)).append(" 2 0.3\n");
  }
  const std::string sub = dir + "/scores";
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  write_file(sub + "/big.txt", score);
  const RunResult r = drumscore({"check", "--svg", "big.svg", "scores/big.txt"}, dir);
  EXPECT_LT(r.status, 2) << r.err;
  const std::string svg = read_file(dir + "/big.svg");
  EXPECT_LT(svg.size(), size_t{4} << 20);
  EXPECT_NE(svg.find(">big.txt \xE2\x80\x94 output 10.000 s, 1000000 hits"), std::string::npos);  // its name, not its path
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") == 0) {
    const std::string command = "rsvg-convert -o '" + dir + "/big.png' '" + dir + "/big.svg'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

TEST(DrumscoreCheck, HostileInputStopsClearly) {
  const std::string dir = make_scratch_dir();
  // An endless input through a device or pipe is read into a file up to 64 MiB at most.
  const RunResult zero = drumscore({"check", "/dev/zero"}, dir);
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "drumscore: /dev/zero: cannot read the score: larger than 64 MiB "
                      "(line 1 goes on for 64 MiB without a line feed)\n");
  EXPECT_TRUE(zero.out.empty());
#if !defined(__SANITIZE_ADDRESS__)
  // Memory that runs out is a clear error, never an abort; 50 MB are plenty for 30,000 lines.
  std::string score = "len 10000 0 0\n";
  for (int i = 0; i < 30000; ++i) score += "s_hhc0 " + std::to_string(i / 3) + " 20 0.5\nkick 0 0 1\n";
  write_file(dir + "/s.txt", score);
  struct Row {
    const char* kilobytes;
    int status;
    const char* err;
  };
  const Row rows[] = {{"50000", 1, ""}, {"20000", 2, "drumscore: out of memory\n"}};
  for (const Row& row : rows) {
    const RunResult r = run_in("/bin/sh", {"-c", std::string("ulimit -v ") + row.kilobytes +
                                                                 "; exec \"$0\" check --svg s.svg s.txt",
                                           DRUMSCORE_BIN}, dir, Stdin::text(""));
    EXPECT_EQ(r.status, row.status) << row.kilobytes << "\n" << r.err;
    EXPECT_EQ(r.err, row.err) << row.kilobytes;
  }
#endif
}

TEST(DrumscoreCheck, SaysWhichKitRenderWouldUse) {
  const std::string dir = make_scratch_dir();
  const std::string cache = make_scratch_dir();
  ScopedEnv xdg("XDG_CACHE_HOME", cache.c_str());
  const RunResult samples = drumscore({"check"}, dir, "len 1000 0 0\ns_bd 0 0 1\n");
  EXPECT_NE(samples.err.find("no kit in the current folder"), std::string::npos) << samples.err;
  EXPECT_NE(samples.err.find("drumkit's kit in " + cache + "/drumrender/kits/drumkit-"), std::string::npos)
      << samples.err;
  EXPECT_NE(samples.err.find("; make one here with `drumkit .`, or give --kit"), std::string::npos) << samples.err;
  EXPECT_TRUE(drumscore({"check"}, dir, "len 1000 0 0\ns_bd0 0 250 1\n").err.empty());  // synthesized only
  EXPECT_TRUE(drumscore({"check"}, kit_dir(), "len 1000 0 0\ns_bd 0 0 1\n").err.empty());  // a kit here
}

}  // namespace
}  // namespace drumtest
