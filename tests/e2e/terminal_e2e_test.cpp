// The programs at a terminal (a pseudo-terminal): the hint when drumrender waits
// for a score typed there, and the chunk tag log, which shows four raw bytes of a
// sample file, escaped on a terminal and byte for byte in a file or a pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/console.h"
#include "e2e/run_binary.h"
#include "e2e/terminal_run.h"
#include "samples/wav_fixture.h"

namespace drumtest {
namespace {

TEST(TerminalInput, DrumrenderHintsOnlyWhenTheScoreComesFromATerminal) {
  const std::string dir = make_scratch_dir();
  struct Case {
    const char* rule;
    std::vector<std::string> args;
    bool typed;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage = std::string("Usage: ") + DRUMRENDER_BIN + " <outfile.wav>\n";
  const Case cases[] = {
      {"typed on a terminal", {"out.wav"}, true, 0, "end\n\n", drumrender::kTerminalScoreHint},
      {"from a file", {"out.wav"}, false, 0, "end\n\n", ""},
      {"a wrong command line reads no score", {}, true, 255, usage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TerminalRun how;
    how.stdin_terminal = c.typed;
    how.input = "len 10 0 0\ns_bd0 0 5 1\n";
    const RunResult r = run_on_terminal(DRUMRENDER_BIN, c.args, dir, how);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The typed score is rendered as the same score from a file is.
  const std::string typed = read_file(dir + "/out.wav");
  ASSERT_EQ(run_drumrender({"out.wav"}, dir, "len 10 0 0\ns_bd0 0 5 1\n").status, 0);
  EXPECT_EQ(typed, read_file(dir + "/out.wav"));
  EXPECT_EQ(typed.size(), 44U + 2 * 441);
}

// Replaces every occurrence of from in text by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(TerminalOutput, ChunkTagBytesAreEscapedOnATerminalOnly) {
  const std::string dir = make_scratch_dir();
  // Chunks whose tags, read where "data" was expected, would clear the screen, or
  // be a raw CSI and a right-to-left override.
  write_file(dir + "/sd.wav", wav_file(fmt_chunk() + chunk("\x1b[2J", ""), 4, values_bytes({100, -200})));
  write_file(dir + "/chh.wav", wav_file(fmt_chunk() + chunk("\x9b\xe2\x80\xae", ""), 2, values_bytes({7})));
  for (const char* name : {"kick.wav", "ohh.wav", "ride.wav", "crash.wav", "tamb.wav"}) {
    write_file(dir + "/" + name, wav_of({1}));  // a whole kit in the folder: drumscore uses it as it is
  }
  const std::string score = "len 10 0 0\ns_sd 0 0 1\ns_hhc 0 0 1\n";
  const std::string piped = run_drumrender({"out.wav"}, dir, score).out;
  const std::string raw_clear = "[c,data,4]:\x1b[2J,-73\n";
  const std::string raw_override = "[c,data,4]:\x9b\xe2\x80\xae,55\n";
  EXPECT_NE(piped.find(raw_clear), std::string::npos) << piped;
  EXPECT_NE(piped.find(raw_override), std::string::npos) << piped;

  TerminalRun how;
  how.stdout_terminal = true;
  how.input = score;
  const RunResult shown = run_on_terminal(DRUMRENDER_BIN, {"out.wav"}, dir, how);
  EXPECT_EQ(shown.status, 0);
  const std::string escaped_log = replaced(replaced(piped, raw_clear, "[c,data,4]:\\x1B[2J,-73\n"), raw_override,
                                           "[c,data,4]:\\x9B\\u202E,55\n");
  EXPECT_EQ(shown.out, escaped_log);

  // drumscore render -v shows the same log, escaped on a terminal too.
  const RunResult verbose = run_on_terminal(DRUMSCORE_BIN, {"render", "-v", "-", "v.wav"}, dir, how);
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, escaped_log);
}

}  // namespace
}  // namespace drumtest
