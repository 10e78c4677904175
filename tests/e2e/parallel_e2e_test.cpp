// Random scores rendered by the built program on one thread and on several give
// the same log, exit status and output file, byte for byte: synthesized and sample
// hits interleaved with "len" lines, in batches that end anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

constexpr int kScores = 150;  // two runs each; about 10 s under the sanitizers

const char* const kCommands[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "s_bd",  "s_hhc",   "s_sd",
                                 "s_hho", "s_ride", "s_crash", "s_tamb", "len", "s_bd0x"};

// A kit with short samples of every shape the loader takes, one long enough to span
// many stripes (ride.wav), one empty file (a format error) and one missing, so that
// messages and loads interleave with the hits and sample hits are cut like long
// synthesized ones.
std::string make_kit(std::mt19937& random) {
  const std::string dir = make_scratch_dir();
  const char* files[] = {"kick.wav", "chh.wav", "sd.wav", "ohh.wav", "ride.wav"};
  for (const char* file : files) {
    std::vector<int16_t> values(1 + random() % (std::string(file) == "ride.wav" ? 60000 : 3000));
    for (int16_t& v : values) v = static_cast<int16_t>(random());
    write_file(dir + "/" + file, make_wav(values));
  }
  write_file(dir + "/crash.wav", "");
  return dir;
}

// A time in ms as a score writes it: mostly inside the buffer, sometimes before it,
// past it, or too large to convert.
std::string random_time(std::mt19937& random) {
  const uint32_t pick = random() % 20;
  if (pick == 0) return std::to_string(-static_cast<int64_t>(random() % 5000));
  if (pick == 1) return std::to_string(9000 + random() % 3000);
  if (pick == 2) return "1e9";
  if (pick == 3) return "-48000000";
  return std::to_string(random() % 10000) + "." + std::to_string(random() % 1000);
}

// Mostly short hits (the test runs each score twice, also under the sanitizers);
// now and then one long enough to be cut across the threads.
std::string random_length(std::mt19937& random) {
  const char* lengths[] = {"0", "0.03", "2", "5", "20", "60", "-7"};
  if (random() % 20 == 0) {
    const char* long_lengths[] = {"200", "250", "300", "1000", "10000", "48000000"};
    return long_lengths[random() % std::size(long_lengths)];
  }
  return lengths[random() % std::size(lengths)];
}

std::string random_volume(std::mt19937& random) {
  const char* volumes[] = {"1", "0.5", "-1", "0", "3", "1e30", "-1e-30", "inf", "nan", "0.8"};
  return volumes[random() % std::size(volumes)];
}

std::string random_score(std::mt19937& random) {
  std::string score;
  const int lines = 1 + static_cast<int>(random() % 40);
  for (int i = 0; i < lines; ++i) {
    const char* command = kCommands[random() % std::size(kCommands)];
    score += std::string(command) + " " + random_time(random) + " " + random_length(random) + " " +
             random_volume(random) + "\n";
  }
  return score;
}

RunResult render(const std::string& dir, const std::string& score, const char* threads, const std::string& batch,
                 std::string* file) {
  setenv("DRUMRENDER_THREADS", threads, 1);
  setenv("DRUMRENDER_PARALLEL_WORK", "0", 1);
  setenv("DRUMRENDER_BATCH", batch.c_str(), 1);
  const RunResult run = run_drumrender({"out.wav"}, dir, score);
  *file = read_file(dir + "/out.wav");
  for (const char* name : {"DRUMRENDER_THREADS", "DRUMRENDER_PARALLEL_WORK", "DRUMRENDER_BATCH"}) unsetenv(name);
  return run;
}

TEST(ParallelRun, RandomScoresGiveTheBytesOfTheSequentialRun) {
  std::mt19937 random(8);
  const std::string dir = make_kit(random);
  for (int n = 0; n < kScores; ++n) {
    const std::string score = random_score(random);
    const std::string batch = std::to_string(1 + random() % 9);
    std::string one_file;
    std::string many_file;
    const RunResult one = render(dir, score, "1", batch, &one_file);
    const RunResult many = render(dir, score, "4", batch, &many_file);
    ASSERT_EQ(one.status, 0) << score;
    ASSERT_EQ(many.status, one.status) << score;
    ASSERT_EQ(many.out, one.out) << score;
    ASSERT_EQ(many_file.size(), one_file.size()) << score;
    ASSERT_TRUE(many_file == one_file) << "batch " << batch << "\n" << score;
  }
}

// A score longer than one input buffer is scanned on a second thread while the
// first carries the lines out. Lines of every kind the reader knows, and the three
// ways a score ends (its end, a line without a space, a Ctrl-Z), must give the log,
// status and file of the one-thread run.
std::string quirky_line(std::mt19937& random) {
  switch (random() % 12) {
    case 0: return "# a comment line\n";
    case 1: return "\n";
    case 2: return "s_hhc0 " + random_time(random) + " 2 0.5\r\n";
    case 3: return "s_sd0 10\r0 20 0.5\n";                                // a CR inside the line
    case 4: return std::string("s_bd0 1\0") + "00 250 1\n";                 // the text ends at the zero byte
    case 5: return "s_bd0123456789 100 250 1\n";                            // too long a name
    case 6: return "s_bd0 100\n";                                           // too few numbers
    case 7: return "s_hhc0\t100 2 0.5\n";                                   // a tab is not the space
    case 8: return "len " + std::string(20000, '1') + " 0 0\n";             // cut into pieces
    default: return random_score(random);
  }
}

TEST(ParallelRun, LongScoresScannedAheadGiveTheBytesOfTheSequentialRun) {
  std::mt19937 random(21);
  const std::string dir = make_kit(random);
  const char* endings[] = {"", "nospace\nlen 10000 0 0\ns_bd0 0 250 1\n", "\x1Alen 10000 0 0\n"};
  for (const char* ending : endings) {
    std::string score = "len 10000 0 0\n";
    while (score.size() < 300000) score += quirky_line(random);
    // The ending in the middle of a buffer, and more lines after it.
    score += ending;
    while (score.size() < 400000) score += random_score(random);
    // From a file, so that the first read fills the input buffer (a pipe may not).
    write_file(dir + "/score.txt", score);
    auto run = [&](const char* threads, std::string* file) {
      setenv("DRUMRENDER_THREADS", threads, 1);
      const RunResult result = run_in(DRUMRENDER_BIN, {"out.wav"}, dir, Stdin::path("score.txt"));
      unsetenv("DRUMRENDER_THREADS");
      *file = read_file(dir + "/out.wav");
      return result;
    };
    std::string one_file;
    std::string many_file;
    const RunResult one = run("1", &one_file);
    const RunResult many = run("4", &many_file);
    EXPECT_EQ(one.status, ending[0] == 'n' ? 255 : 0);
    ASSERT_EQ(many.status, one.status) << ending;
    ASSERT_EQ(many.out.size(), one.out.size()) << ending;
    ASSERT_TRUE(many.out == one.out) << ending;
    ASSERT_TRUE(many_file == one_file) << ending;
  }
}

}  // namespace
}  // namespace drumtest
