// drumscore run as a user runs it: verbs and their statuses, check's report on
// standard output, its kit and the SVG picture. (render: tests/song.)
#include <gtest/gtest.h>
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
  EXPECT_NE(missing.out.find("nothing.txt:1:1: error: cannot read the score (No such file or directory)"),
            std::string::npos);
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
  EXPECT_NE(without.err.find("drumscore check: no --kit and not all seven sample files here: using drumkit's kit in "),
            std::string::npos) << without.err;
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

}  // namespace
}  // namespace drumtest
