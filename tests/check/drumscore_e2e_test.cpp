// drumscore run as a user runs it: verbs and their statuses, check's report on
// standard output, its kit and the SVG picture, file names shown escaped.
// (render: tests/song.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

const std::string kExamples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";

TEST(DrumscoreFront, HelpVersionAndUnknownVerbs) {
  const std::string dir = make_scratch_dir();
  const RunResult help = run_drumscore({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("check"), std::string::npos);
  EXPECT_NE(help.out.find("render"), std::string::npos);
  const RunResult version = run_drumscore({"--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("drumscore (drumrender) 1.", 0), 0U) << version.out;
  for (const char* verb : {"check", "render", "kit"}) {
    const RunResult verb_help = run_drumscore({verb, "--help"}, dir);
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
    const RunResult r = run_drumscore(b.args, dir);
    EXPECT_EQ(r.status, 2) << (b.args.empty() ? "" : b.args[0]);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  // A word read as a group of short options is named itself, not the word before it.
  EXPECT_EQ(run_drumscore({"check", "-lead.txt"}, dir).err.rfind("drumscore: check: unknown option or missing value: -lead.txt\n", 0),
            0U);
  EXPECT_EQ(run_drumscore({"render", "-lead.txt", "o.wav"}, dir).err.rfind("drumscore render: unknown option -lead.txt\n", 0),
            0U);
}

// Data that standard output does not take (a full disk, a closed stream) is no
// success: every verb that prints data says so on standard error, status 2.
TEST(DrumscoreFront, OutputThatIsLostIsNoSuccess) {
  const std::string dir = make_kit_dir();
  write_file(dir + "/s.txt", "len 1000 0 0\ns_sn0 0 250 1\n");
  const char* const commands[] = {"--help", "--version", "check --help", "check s.txt", "kit list", "kit show ."};
  for (const char* command : commands) {
    for (const char* redirect : {">/dev/full", ">&-"}) {
      const std::string line = std::string("exec \"$0\" ") + command + " " + redirect;
      const RunResult r = run_in("/bin/sh", {"-c", line, DRUMSCORE_BIN}, dir, Stdin::text(""));
      EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
      EXPECT_NE(r.err.find("drumscore: cannot write the standard output ("), std::string::npos) << line << "\n" << r.err;
    }
  }
}

TEST(DrumscoreCheck, ReportOnStandardOutputAndStatus) {
  const std::string dir = make_kit_dir();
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
    const RunResult r = run_drumscore({"check"}, dir, c.score);
    EXPECT_EQ(r.status, c.status) << c.rule << "\n" << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_EQ(lines, std::string(c.first_line).empty() ? 1U : 2U) << c.rule << "\n" << r.out;
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0U) << c.rule << "\n" << r.out;
    EXPECT_NE(r.out.find("<stdin>: "), std::string::npos) << r.out;  // the summary
  }
  // A file is named as given; "-" reads standard input; an unreadable one is an error.
  write_file(dir + "/s.txt", "len 1000 0 0\nS_BD0 0 250 1\n");
  EXPECT_EQ(run_drumscore({"check", "s.txt"}, dir).out.rfind("s.txt:2:1: warning:", 0), 0U);
  EXPECT_EQ(run_drumscore({"check", "s.txt", "-v"}, dir).out.rfind("s.txt:2:1: warning:", 0), 0U);  // options after it too
  EXPECT_EQ(run_drumscore({"check", "-"}, dir, "S_BD0 0 1 1\n").out.rfind("<stdin>:1:1:", 0), 0U);
  const RunResult missing = run_drumscore({"check", "nothing.txt"}, dir);
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.out.empty()) << missing.out;
  EXPECT_EQ(missing.err, "drumscore: nothing.txt: No such file or directory\n");
  const std::string nowhere = make_scratch_dir() + "/missing";  // surely absent, unlike a fixed path
  const RunResult no_kit = run_drumscore({"check", "--kit", nowhere}, dir, "len 1000 0 0\n");
  EXPECT_EQ(no_kit.status, 2);
  EXPECT_EQ(no_kit.err, "drumscore: --kit " + nowhere + ": no such folder\n");
  const RunResult empty_kit = run_drumscore({"check", "--kit", ""}, dir, "len 1000 0 0\n");
  EXPECT_EQ(empty_kit.status, 2);
  EXPECT_EQ(empty_kit.err.rfind("drumscore: check: --kit needs a kit", 0), 0U) << empty_kit.err;
}

TEST(DrumscoreCheck, SamplesComeFromTheKitAndTheLogStaysHidden) {
  const std::string kit = make_kit_dir();
  const std::string dir = make_scratch_dir();
  const std::string score = read_file(kExamples + "kit-groove.txt");
  const RunResult with_kit = run_drumscore({"check", "--kit", kit}, dir, score);
  EXPECT_EQ(with_kit.status, 0) << with_kit.out;
  EXPECT_EQ(std::count(with_kit.out.begin(), with_kit.out.end(), '\n'), 1) << with_kit.out;
  EXPECT_EQ(with_kit.out.find("name="), std::string::npos);
  const RunResult here = run_drumscore({"check"}, kit, score);  // the current folder is the default kit
  EXPECT_EQ(here.status, 0) << here.out;
  // Without a kit here, check uses the kit render would use, and says which.
  ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
  const RunResult without = run_drumscore({"check"}, dir, score);
  EXPECT_EQ(without.status, 0) << without.out;
  EXPECT_NE(without.err.find("this check and `drumscore render` use drumkit's kit in "), std::string::npos)
      << without.err;
}

// True when text is printable ASCII in lines: what the names below become once escaped.
bool is_plain_lines(const std::string& text) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
  // as positive ones above 0x7E.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
}

// True when a line of text begins with prefix.
bool has_line_starting(const std::string& text, const std::string& prefix) {
  for (size_t start = 0; start < text.size(); start = text.find('\n', start) + 1) {
    if (text.compare(start, prefix.size(), prefix) == 0) return true;
    // Needed to end the loop: on a last line without a line feed, find gives npos, npos + 1 is 0,
    // and the search would start over from the beginning without end.
    if (text.find('\n', start) == std::string::npos) break;
  }
  return false;
}

// A file name is any bytes: with a line feed it would forge a line of its own, with
// ESC or a bidirectional override it would act on the terminal. Every verb's
// messages show it escaped, as the checker shows score text.
TEST(DrumscoreMessages, FileNamesAreShownEscaped) {
  const std::string dir = make_kit_dir();
  const std::string name = "s\n\x1b[31mt\xe2\x80\xae.txt";
  const std::string shown = "s\\x0A\\x1B[31mt\\u202E.txt";
  const std::string missing = "no\n\x1b.txt";
  const std::string missing_shown = "no\\x0A\\x1B.txt";
  write_file(dir + "/" + name, "len 1000 0 0\nS_BD0 0 250 1\n");
  write_file(dir + "/" + name + ".tab", "ZZ|x-x-|\nHH|x-x-|\n");
  write_file(dir + "/" + name + ".wav", "not a WAV file\n");
  struct Case {
    std::vector<std::string> args;
    bool on_stdout;      // the messages' stream
    std::string line;    // the beginning of a line of it
  };
  const Case cases[] = {
      {{"check", "--kit", ".", name}, true, shown + ":2:1: warning: unknown name `S_BD0`"},
      {{"check", "--kit", ".", name}, true, shown + ": 0 errors, 1 warning, 0 notes"},
      {{"check", missing}, false, "drumscore: " + missing_shown + ": No such file or directory\n"},
      {{"render", "--kit", ".", name, "o.wav"}, false, shown + ":2:1: warning: unknown name `S_BD0`"},
      {{"render", missing, "o.wav"}, false, "drumscore render: cannot read " + missing_shown + " ("},
      {{"render", "--kit", ".", name, name + ".wav"}, false,
       "drumscore render: refusing to write over " + shown + ".wav: it exists and is not a WAV or FLAC file\n"},
      {{"tab", name + ".tab"}, false, shown + ".tab:1:1: warning: unknown instrument 'ZZ'"},
      {{"tab", missing}, false, missing_shown + ": error: cannot open the file ("},
      {{"midi", missing}, false, missing_shown + ": error: "},
      {{"kit", "show", missing}, false, "drumscore kit: error: " + missing_shown + ": no such kit folder or archive"},
      {{"kit", "make", ".", name + ".d"}, false, "drumscore kit: wrote " + shown + ".d/kick.wav\n"},
      {{"pl\x1b" "ay"}, false, "drumscore: unknown verb 'pl\\x1Bay'\n"},
      {{"check", "--k\x1b"}, false, "drumscore: check: unknown option or missing value: --k\\x1B\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RunResult r = run_drumscore(c.args, dir);
    EXPECT_TRUE(is_plain_lines(r.out) && is_plain_lines(r.err)) << r.out << r.err;
    EXPECT_TRUE(has_line_starting(c.on_stdout ? r.out : r.err, c.line)) << r.out << r.err;
  }
}

TEST(DrumscoreCheck, SvgPictureOpensInRsvgConvert) {
  const std::string dir = make_kit_dir();
  const RunResult r = run_drumscore({"check", "--svg", "groove.svg", kExamples + "kit-groove.txt"}, dir);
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
  const RunResult unwritable = run_drumscore({"check", "--svg", "no/such/dir.svg", kExamples + "synth-groove.txt"}, dir);
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_NE(unwritable.err.find("No such file or directory"), std::string::npos);
  // '-' draws on the standard output, the report then going to standard error.
  const RunResult out = run_drumscore({"check", "--svg", "-", kExamples + "kit-groove.txt"}, dir);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, svg);
  EXPECT_NE(out.err.find("0 errors, 0 warnings"), std::string::npos) << out.err;
  EXPECT_FALSE(std::ifstream(dir + "/-").good());
  // A report that cannot be written is an error, whatever the score.
  const RunResult full = run_in("/bin/sh", {"-c", "exec \"$0\" check \"$1\" > /dev/full", DRUMSCORE_BIN,
                                            kExamples + "len-demo.txt"}, dir, Stdin::text(""));
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.err.find("cannot write the standard output"), std::string::npos) << full.err;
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
  // The picture that replaces it keeps its permission bits.
  ASSERT_EQ(::chmod((dir + "/old.svg").c_str(), 0600), 0);
  const RunResult whole = run_drumscore({"check", "--svg", "old.svg", "s.txt"}, dir);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(read_file(dir + "/old.svg").rfind("<?xml", 0), 0U);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/old.svg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  const std::string listing = run_in("/bin/ls", {"-A"}, dir, Stdin::text("")).out;
  EXPECT_EQ(listing, "hard.svg\nold.svg\ns.txt\nsoft.svg\n");
  // Drawn onto standard output, the picture has that stream alone.
  const RunResult streamed = run_drumscore({"check", "--svg", "/dev/stdout", "s.txt"}, dir);
  EXPECT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_EQ(streamed.out.rfind("<?xml", 0), 0U) << streamed.out;
  EXPECT_EQ(streamed.out.find("0 errors"), std::string::npos);
  EXPECT_EQ(streamed.err, "s.txt: 0 errors, 0 warnings, 0 notes; output 1.000 s, 1 hit\n");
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
  const RunResult r = run_drumscore({"check", "--svg", "big.svg", "scores/big.txt"}, dir);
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
  const RunResult zero = run_drumscore({"check", "/dev/zero"}, dir);
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "drumscore: /dev/zero: cannot read the score: larger than 64 MiB "
                      "(line 1 goes on for 64 MiB without a line feed)\n");
  EXPECT_TRUE(zero.out.empty());
  // A pipe's reads end anywhere: the line is measured with the read that passes the cap.
  const RunResult pipe = run_in("/bin/sh", {"-c", "head -c 70000000 /dev/zero | tr '\\0' x | exec \"$0\" check",
                                            DRUMSCORE_BIN}, dir, Stdin::text(""));
  EXPECT_EQ(pipe.status, 2);
  EXPECT_EQ(pipe.err, "drumscore: <stdin>: cannot read the score: larger than 64 MiB "
                      "(line 1 goes on for 64 MiB without a line feed)\n");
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
  const RunResult samples = run_drumscore({"check"}, dir, "len 1000 0 0\ns_bd 0 0 1\n");
  EXPECT_NE(samples.err.find("no kit in the current folder"), std::string::npos) << samples.err;
  EXPECT_NE(samples.err.find("drumkit's kit in " + cache + "/drumrender/kits/drumkit-"), std::string::npos)
      << samples.err;
  EXPECT_NE(samples.err.find("; make one here with `drumkit .`, or give --kit"), std::string::npos) << samples.err;
  EXPECT_TRUE(run_drumscore({"check"}, dir, "len 1000 0 0\ns_bd0 0 250 1\n").err.empty());  // synthesized only
  EXPECT_TRUE(run_drumscore({"check"}, make_kit_dir(), "len 1000 0 0\ns_bd 0 0 1\n").err.empty());  // a kit here
  // Part of a kit here: drumrender plays the files there are, check names the others.
  write_file(dir + "/kick.wav", read_file(make_kit_dir() + "/kick.wav"));
  const RunResult part = run_drumscore({"check"}, dir, "len 1000 0 0\ns_bd 0 0 1\n");
  EXPECT_NE(part.err.find("not all seven sample files are in the current folder (missing: chh.wav, sd.wav, ohh.wav, "
                          "ride.wav, crash.wav, tamb.wav)"),
            std::string::npos)
      << part.err;
}

}  // namespace
}  // namespace drumtest
