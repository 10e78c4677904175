// Hits rendered in batches on worker threads give the same mix, noise state and
// messages as the same commands carried out one after the other on one thread:
// synthesized hits, sample hits (whose mixing joins the batches) and "len" lines.
#include "render/render.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/console_capture.h"
#include "driver/dispatch.h"
#include "driver/run.h"
#include "mix/mix.h"
#include "samples/wav_fixture.h"
#include "synth/noise.h"

namespace drumrender {
namespace {

// One command as dispatch_command takes it. For "len" first is the new length in ms; for a hit it
// is the start in ms and third the volume. second is the duration of a synthesized hit in ms; a
// sample hit plays its file's values whatever second holds.
struct Line {
  std::string name;
  float first;
  float second;
  float third;
};

// What a run leaves behind, as compared between ways. The mix is a copy, because the next run
// resets the process state and renders into the same global buffer.
struct Outcome {
  std::vector<int16_t> mix;
  uint64_t noise;
  int32_t length;
  std::string log;
};

// The settings of one way to render: thread count, work below which a batch stays
// on the reading thread, hits per batch ("" leaves a variable unset).
struct Way {
  const char* threads;
  const char* min_work;
  const char* batch;
};

// The reference for the comparisons: one thread, with the other two settings unset.
constexpr Way kSequential = {"1", "", ""};
constexpr Way kParallelWays[] = {
    {"4", "0", ""},    // every batch on the threads
    {"3", "0", "1"},   // one hit per batch: reading and rendering overlap on each hit
    {"8", "0", "7"},   // batches that end anywhere in the score
    {"2", "", ""},     // the defaults: small work stays on the reading thread
};

// An empty value removes the variable, so that a way cannot inherit a setting from the one before
// it: after {"8", "0", "7"} the way {"2", "", ""} would otherwise still run with batches of 7.
void set_or_unset(const char* name, const char* value) {
  if (*value == '\0') {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Carries out the lines under the way's settings and collects the results. The settings go in
// before the reset, so the run starts with them in force. Return values of dispatch_command are
// ignored, since refused lines are part of some scores and the lines after them must still run.
Outcome run_lines(const std::vector<Line>& lines, const Way& way) {
  set_or_unset("DRUMRENDER_THREADS", way.threads);
  set_or_unset("DRUMRENDER_PARALLEL_WORK", way.min_work);
  set_or_unset("DRUMRENDER_BATCH", way.batch);
  reset_process_state();
  drumtest::ConsoleCapture console;
  for (const Line& line : lines) dispatch_command(line.name.c_str(), line.first, line.second, line.third);
  // Hits may still be waiting in an unfinished batch; the mix, noise state and log are complete
  // only after this call, so nothing may be read before it.
  render_finish();
  return {std::vector<int16_t>(mix_buffer, mix_buffer + kMixSlots), noise_state, output_length, console.text()};
}

// Runs in a kit folder of samples of every shape the loader takes: long ones that
// span many stripes, values at the 16-bit limits, no values, short data, a format
// error (crash.wav) and a missing file (ride.wav).
class RenderTest : public drumtest::ScratchDirTest {
 protected:
  void SetUp() override {
    drumtest::ScratchDirTest::SetUp();
    // A fixed seed, so that each test and each way reads the same files. At 44100 Hz the 5000 kick
    // values last about 113 ms and the 100000 snare values about 2268 ms.
    std::mt19937 random(7);
    std::vector<int16_t> kick(5000);
    for (int16_t& v : kick) v = static_cast<int16_t>(random());
    std::vector<int16_t> snare(100000);
    for (int16_t& v : snare) v = static_cast<int16_t>(random());
    put("kick.wav", drumtest::wav_of(kick));
    put("sd.wav", drumtest::wav_of(snare));
    put("chh.wav", drumtest::wav_of({32767, -32768, -1}));
    put("ohh.wav", drumtest::wav_of({}));
    // The header claims 8 bytes, four values, but only two values follow. Such a file still loads
    // and plays the two it has.
    put("tamb.wav", drumtest::wav_file(drumtest::fmt_chunk(), 8, drumtest::values_bytes({5, -6})));
    put("crash.wav", "");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a setting left here would reach the tests
    // that run afterwards.
    for (const char* name : {"DRUMRENDER_THREADS", "DRUMRENDER_PARALLEL_WORK", "DRUMRENDER_BATCH"}) unsetenv(name);
    drumtest::ScratchDirTest::TearDown();
  }
};

// The lines as text for a failure message. std::to_string prints six decimals, so a volume of
// 1e-30 reads as 0.000000 there.
std::string describe(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) {
    text += l.name + " " + std::to_string(l.first) + " " + std::to_string(l.second) + " " + std::to_string(l.third) + "\n";
  }
  return text;
}

// The first slot where a and b differ, or -1 when none does. The loop runs over a's size, so b
// must be at least as long; the mixes compared here are both kMixSlots long.
int64_t first_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  for (size_t j = 0; j < a.size(); ++j) {
    if (a[j] != b[j]) return static_cast<int64_t>(j);
  }
  return -1;
}

// Runs the lines once sequentially, then once per parallel way, and compares each result with the
// first. The checks do not stop the test, so one call can report several ways that differ.
void expect_same_in_every_way(const std::vector<Line>& lines, const char* rule) {
  const Outcome one = run_lines(lines, kSequential);
  for (const Way& way : kParallelWays) {
    const Outcome many = run_lines(lines, way);
    const std::string where = std::string(rule) + ", threads " + way.threads + " batch " + way.batch;
    EXPECT_EQ(first_difference(one.mix, many.mix), -1) << where << "\n" << describe(lines);
    EXPECT_EQ(one.noise, many.noise) << where;
    EXPECT_EQ(one.length, many.length) << where;
    EXPECT_EQ(one.log, many.log) << where;
  }
}

TEST_F(RenderTest, ScoresThatStressTheSplitGiveTheSequentialBytes) {
  struct Case {
    const char* rule;
    std::vector<Line> lines;
  };
  std::vector<Case> cases = {
      {"one long snare, cut across threads", {{"len", 10000, 0, 0}, {"s_sd0", 0, 10000, 1}}},
      {"one long open hat, its shared slot inside a piece",
       {{"len", 10000, 0, 0}, {"s_hho0", -100, 10000, 0.9f}, {"s_hhc0", 3, 9000, 1}}},
      {"hits before the last len are never heard, but their draws count",
       {{"s_sd0", 0, 500, 1}, {"len", 2000, 0, 0}, {"s_hhc0", 0, 300, 1}, {"len", 1000, 0, 0},
        {"s_hho0", 10, 300, 1}, {"len", 500, 0, 0}, {"len", 3000, 0, 0}, {"s_sd0", 100, 100, 1}}},
      {"a len past the buffer and a negative one",
       {{"s_bd0", 0, 3000, 1}, {"len", 20000, 0, 0}, {"s_sd0", 9000, 3000, 1}, {"len", -5, 0, 0},
        {"s_hhc0", 9990, 30, 1}, {"len", 10000, 0, 0}}},
      {"hits straddling slot 0 and the end",
       {{"len", 10000, 0, 0}, {"s_hho0", -50, 100, 1}, {"s_hhc0", 9950, 100, 1}, {"s_sd0", -1, 2, 1},
        {"s_bd0", 9999.99f, 1000, 1}, {"s_hho0", 9999, 1000, 1}}},
      {"refused times print the same messages in order",
       {{"len", 1000, 0, 0}, {"s_sd0", 1e9f, 10, 1}, {"s_hhc0", 0, 100, 1}, {"s_bd0", 0, 1e30f, 1}, {"len", 1e30f, 0, 0},
        {"s_hhc0", 5, 100, 1}}},
  };
  // A len clears the slots below itself. The first snare covers slots 0 to 99999; len 1000 clears
  // those below 44100 and len 1500 those below 66150, so 66150 to 99999 keep its values.
  cases.push_back({"a sample hit reaches only the slots at or above every later len",
                   {{"s_sd", 0, 0, 1}, {"len", 1000, 0, 0}, {"s_bd", 500, 0, 0.5f}, {"s_hhc0", 0, 600, 1},
                    {"len", 300, 0, 0}, {"s_sd", 100, 0, -1}, {"len", 1500, 0, 0}, {"len", 200, 0, 0}}});
  // The snare at 9000 ms starts at slot 396900 of 441000, so 44100 of its 100000 values fit. The
  // kick at -113.3 ms has just its last few values at or after slot 0.
  cases.push_back({"sample hits straddling slot 0 and the end of the buffer",
                   {{"len", 10000, 0, 0}, {"s_sd", -500, 0, 1}, {"s_sd", 9000, 0, 0.7f}, {"s_bd", 9999.99f, 0, 1},
                    {"s_hhc", -0.05f, 0, 1}, {"s_bd", -113.3f, 0, 2}, {"s_sd0", 9990, 500, 1}}});
  // A scaled value is cut to its low 16 bits: a value of 1 at volume 70000 adds 70000 - 65536 =
  // 4464. Products too large for 32 bits, and NAN, must also come out alike in every way.
  cases.push_back({"volumes that saturate, invert or are not numbers",
                   {{"len", 10000, 0, 0}, {"s_bd", 10, 0, NAN}, {"s_bd", 20, 0, INFINITY}, {"s_bd", 30, 0, -INFINITY},
                    {"s_bd", 40, 0, 1e10f}, {"s_bd", 50, 0, -65536}, {"s_bd", 60, 0, 65535.99f},
                    {"s_bd", 70, 0, -0.5f}, {"s_hhc", 0, 0, 3e38f}, {"s_sd", 1000, 0, 70000}}});
  // The missing ride.wav is hit twice and must be reported twice. The last hat, at 12000 ms,
  // starts past the 10 s buffer, so it has nothing to mix.
  cases.push_back({"loads, messages and empty samples in order among synthesized hits",
                   {{"len", 3000, 0, 0}, {"s_hho0", 0, 1000, 1}, {"s_ride", 0, 0, 1}, {"s_crash", 10, 0, 1},
                    {"s_tamb", 20, 0, 1}, {"s_hho", 5, 0, 1}, {"s_sd0", 0, 800, 1},
                    {"s_ride", 0, 0, 1}, {"s_tamb", 2999, 0, 9}, {"s_hhc", 1e9f, 0, 1}, {"s_hhc", 12000, 0, 1}}});
  // A pile of hits on a few slots, which a split by slot range could not share out.
  Case pile{"a pile of hits on a few slots", {{"len", 10000, 0, 0}}};
  // All start at slot 44100. The hats and snares last 5 ms, about 220 slots, while the kick sample
  // covers 5000.
  for (int i = 0; i < 3000; ++i) {
    const char* names[] = {"s_hhc0", "s_sd0", "s_bd"};
    pile.lines.push_back({names[i % 3], 1000, 5, 1});
  }
  cases.push_back(pile);
  // Every count's second hit makes a table that the batch holding it fills before
  // its hits render: more tables than one batch fills, and long ones in many parts.
  Case tables{"tables made and filled by the batches that use them", {{"len", 10000, 0, 0}}};
  // The voice follows i % 4 and the short length i / 4, so each pair of voice and length occurs in
  // exactly the two lines pushed together. Every 50th i takes 9000 ms or more instead of at most
  // 75 ms.
  for (int i = 0; i < 300; ++i) {
    const char* names[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0"};
    const float length = i % 50 == 0 ? 9000.0f + static_cast<float>(i) : 1.0f + static_cast<float>(i / 4);
    tables.lines.push_back({names[i % 4], static_cast<float>(i), length, 1});
    tables.lines.push_back({names[i % 4], static_cast<float>(i) + 0.5f, length, -0.5f});
  }
  cases.push_back(tables);
  for (const Case& c : cases) expect_same_in_every_way(c.lines, c.rule);
}

TEST_F(RenderTest, RandomScoresGiveTheSequentialBytes) {
  // The fixed seed gives the same 40 scores on each run, so a failing score number can be
  // reproduced.
  std::mt19937 random(20261222);
  const char* voices[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "s_bd0x", "s_bd",   "s_hhc",
                          "s_sd",  "s_hho", "s_ride", "s_crash", "s_tamb", "s_sd0", "s_hhc0"};
  // 0.03 ms is little more than one sample; 0 and -3 ask for no samples at all.
  const float lengths[] = {0.03f, 2, 5, 60, 200, 250, 300, 1000, 0, -3};
  const float volumes[] = {1, 0.5f, -1, 0, 3, 1e30f, INFINITY, NAN, 1e-30f};
  for (int score = 0; score < 40; ++score) {
    std::vector<Line> lines;
    const int count = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      const uint32_t pick = random() % 100;
      // From -1000 ms to just under 12000 ms, so some hits begin before slot 0 and some past the
      // end of the buffer.
      const float time = static_cast<float>(static_cast<int>(random() % 12000) - 1000) + (random() % 1000) / 1000.0f;
      // Of 100 picks, 0 and 1 give a full-length len, 2 to 7 a len at a random time, 8 and 9 a hit
      // with a length of 3000 ms, and the rest a hit with a length from the list.
      if (pick < 8) {
        lines.push_back({"len", pick < 2 ? 10000.0f : time, 0, 0});
      } else {
        const float length = pick < 10 ? 3000 : lengths[random() % std::size(lengths)];
        lines.push_back({voices[random() % std::size(voices)], time, length, volumes[random() % std::size(volumes)]});
      }
    }
    expect_same_in_every_way(lines, ("random score " + std::to_string(score)).c_str());
    // Ends at the first score that differs, so its lines are not buried under those of later
    // scores.
    if (HasFailure()) return;
  }
}

// A mix watched as the checker watches it: exact sums in a window of slots, carry
// marks by block elsewhere, and the 16-bit slots of the watched window settled.
struct Watched {
  std::vector<int16_t> mix;
  std::vector<int64_t> wide;
  std::vector<uint8_t> carried;
};

Watched run_watched(const std::vector<Line>& lines, const Way& way, int64_t lo, int64_t hi) {
  set_or_unset("DRUMRENDER_THREADS", way.threads);
  set_or_unset("DRUMRENDER_PARALLEL_WORK", way.min_work);
  set_or_unset("DRUMRENDER_BATCH", way.batch);
  reset_process_state();
  Watched w{{}, std::vector<int64_t>(static_cast<size_t>(hi - lo)),
            std::vector<uint8_t>((kMixSlots + kWatchBlockSlots - 1) / kWatchBlockSlots)};
  MixWatch watch{w.wide.data(), lo, hi, w.carried.data(), false};
  drumtest::ConsoleCapture console;
  mix_watch = &watch;
  for (const Line& line : lines) dispatch_command(line.name.c_str(), line.first, line.second, line.third);
  render_finish();
  watch_settle(watch);
  mix_watch = nullptr;
  w.mix.assign(mix_buffer, mix_buffer + kMixSlots);
  return w;
}

// On every thread count a watched mix leaves the plain mix, the exact sums of one
// after the other inside its window, and a carry mark on every block outside it
// that holds a slot whose exact sum leaves 16 bits (what the wrap scan relies on).
TEST_F(RenderTest, AWatchedMixKeepsTheExactSumsAndMarksOnEveryThread) {
  std::vector<std::vector<Line>> scores = {
      {{"len", 1000, 0, 0}, {"s_sd0", 0, 500, 5}, {"s_hhc0", 0, 500, 1}, {"s_bd0", 10, 100, 2}, {"s_sd", 100, 0, 3},
       {"s_bd", 0, 0, 1e10f}},
      {{"len", 10000, 0, 0}, {"s_sd0", 0, 10000, 3}, {"s_hho0", 1500, 3000, 1.5f}, {"s_sd", 2000, 0, 9},
       {"len", 3000, 0, 0}, {"s_bd0", 2500, 5000, 2.8f}, {"len", 9000, 0, 0}, {"s_bd", 7000, 0, -4},
       {"s_sd0", 6500, 3000, 3.5f}}};
  std::mt19937 random(20270104);
  const char* voices[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "s_bd", "s_sd", "s_hhc"};
  const float volumes[] = {1, 3, -2.5f, 0.5f, 1e10f, NAN};
  for (int score = 0; score < 6; ++score) {
    std::vector<Line> lines = {{"len", 10000, 0, 0}};
    for (int i = 0; i < 200; ++i) {
      const float time = static_cast<float>(random() % 10500) - 200;
      if (random() % 40 == 0) {
        lines.push_back({"len", time, 0, 0});
      } else {
        lines.push_back({voices[random() % std::size(voices)], time, static_cast<float>(random() % 800),
                         volumes[random() % std::size(volumes)]});
      }
    }
    scores.push_back(lines);
  }
  // The window: from the 20th block to the 60th, so that hits lie below, in and above it.
  const int64_t lo = 20 * kWatchBlockSlots;
  const int64_t hi = 60 * kWatchBlockSlots;
  for (size_t n = 0; n < scores.size(); ++n) {
    const std::vector<Line>& lines = scores[n];
    const Outcome plain = run_lines(lines, kSequential);
    const Watched exact = run_watched(lines, kSequential, 0, kMixSlots);
    int64_t beyond = 0;
    for (const Way& way : {kSequential, kParallelWays[0], kParallelWays[1], kParallelWays[2]}) {
      const Watched w = run_watched(lines, way, lo, hi);
      const std::string where = "score " + std::to_string(n) + ", threads " + way.threads + " batch " + way.batch;
      EXPECT_EQ(first_difference(plain.mix, w.mix), -1) << where << "\n" << describe(lines);
      EXPECT_TRUE(std::equal(w.wide.begin(), w.wide.end(), exact.wide.begin() + lo)) << where;
      for (int64_t j = 0; j < kMixSlots; ++j) {
        if (j >= lo && j < hi) continue;
        if (exact.wide[j] >= -32768 && exact.wide[j] <= 32767) continue;
        ++beyond;
        ASSERT_EQ(w.carried[j / kWatchBlockSlots], 1) << where << ", slot " << j << "\n" << describe(lines);
      }
    }
    EXPECT_GT(beyond, 0) << "score " << n << " never leaves 16 bits outside the window";
  }
}

TEST_F(RenderTest, ThreadCountComesFromTheEnvironment) {
  // The count without the variable is the fallback that the cases below expect, so it must not
  // come from a setting inherited from the shell.
  unsetenv("DRUMRENDER_THREADS");
  reset_process_state();
  const int online = render_threads();
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The default is the smaller of the CPUs this process may run on and those online, held between
  // 1 and kMaxThreads.
  EXPECT_EQ(online, std::clamp<long>(std::min<long>(CPU_COUNT(&set), sysconf(_SC_NPROCESSORS_ONLN)), 1, kMaxThreads));
  struct Case {
    const char* value;
    int threads;
  };
  // The whole text must be a positive number: "4x" falls back to the default instead of giving 4,
  // as do "0" and "-2". A number that is too large is cut to kMaxThreads.
  const Case cases[] = {{"1", 1}, {"3", 3}, {"1000", kMaxThreads}, {"0", online}, {"-2", online},
                        {"abc", online}, {"4x", online}, {"", online}};
  for (const Case& c : cases) {
    set_or_unset("DRUMRENDER_THREADS", c.value);
    reset_process_state();
    EXPECT_EQ(render_threads(), c.threads) << "'" << c.value << "'";
  }
}

}  // namespace
}  // namespace drumrender
