// The demo a newcomer runs first: make the kit with drumkit, render the example
// groove with drumrender in the kit's folder. Every instrument must reach the file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

const std::string kExamples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";

// The score with every line of `command` set to volume 0; all other lines, and so
// every noise draw, stay as they were.
std::string silence(const std::string& score, const std::string& command) {
  std::istringstream in(score);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(command + " ", 0) == 0) {
      std::istringstream words(line);
      std::string name, start, length;
      words >> name >> start >> length;
      line = name + " " + start + " " + length + " 0";
    }
    out += line + "\n";
  }
  return out;
}

TEST(Demo, KitGrooveUsesEveryCommandAndEachOneIsHeard) {
  const std::string dir = make_kit_dir();
  const std::string score = read_file(kExamples + "kit-groove.txt");
  const RunResult r = run_drumrender({"groove.wav"}, dir, score);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "end\n\n");
  const std::string wav = read_file(dir + "/groove.wav");
  ASSERT_EQ(wav.size(), 44U + 2U * 441000U);  // the groove sets "len 10000"
  EXPECT_EQ(wav.substr(0, 44), make_wav(std::vector<int16_t>(441000, 0)).substr(0, 44));

  const char* samples[] = {"kick.wav", "chh.wav", "sd.wav", "ohh.wav", "ride.wav", "crash.wav", "tamb.wav"};
  for (const char* file : samples) {
    EXPECT_NE(r.out.find(std::string("name=") + file), std::string::npos) << file << " was not played";
  }

  const char* commands[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "s_bd", "s_hhc",
                            "s_sd", "s_hho", "s_ride", "s_crash", "s_tamb"};
  for (const char* command : commands) {
    const RunResult without = run_drumrender({"without.wav"}, dir, silence(score, command));
    ASSERT_EQ(without.status, 0) << command;
    EXPECT_NE(read_file(dir + "/without.wav"), wav) << command << " adds nothing to the groove";
  }
}

TEST(Demo, EveryExampleRendersCleanly) {
  struct Case {
    const char* file;
    size_t wav_bytes;
  };
  const Case cases[] = {{"synth-groove.txt", 44 + 2 * 374850}, {"kit-groove.txt", 882044}, {"len-demo.txt", 176444}};
  const std::string dir = make_kit_dir();
  for (const Case& c : cases) {
    const RunResult first = run_drumrender({"a.wav"}, dir, read_file(kExamples + c.file));
    const RunResult second = run_drumrender({"b.wav"}, dir, read_file(kExamples + c.file));
    EXPECT_EQ(first.status, 0) << c.file;
    EXPECT_EQ(first.out.find("Error"), std::string::npos) << c.file << ": " << first.out;
    EXPECT_EQ(first.out, second.out) << c.file;
    const std::string wav = read_file(dir + "/a.wav");
    EXPECT_EQ(wav.size(), c.wav_bytes) << c.file;
    EXPECT_EQ(wav, read_file(dir + "/b.wav")) << c.file << " is not the same in two runs";
    EXPECT_NE(wav.find_first_not_of('\0', 44), std::string::npos) << c.file << " is silent";
  }
}

TEST(Demo, LenDemoHoldsOnlyWhatFollowsTheLastLen) {
  // Silencing every hit before the second "len" (their noise is still drawn) must
  // leave the file as it was: the second "len" erases them.
  const std::string score = read_file(kExamples + "len-demo.txt");
  const size_t second_len = score.find("\nlen ", score.find("\nlen ") + 1);
  ASSERT_NE(second_len, std::string::npos);
  std::string head = score.substr(0, second_len + 1);
  for (const char* command : {"s_sd0", "s_hho0", "s_hhc0", "s_bd0"}) head = silence(head, command);
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(run_drumrender({"full.wav"}, dir, score).status, 0);
  ASSERT_EQ(run_drumrender({"quiet.wav"}, dir, head + score.substr(second_len + 1)).status, 0);
  ASSERT_NE(head, score.substr(0, second_len + 1));
  EXPECT_EQ(read_file(dir + "/full.wav"), read_file(dir + "/quiet.wav"));
}

}  // namespace
}  // namespace drumtest
