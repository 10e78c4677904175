// Hits rendered in batches on worker threads give the same mix, noise state and
// messages as the same commands carried out one after the other on one thread.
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
#include "synth/noise.h"

namespace drumrender {
namespace {

struct Line {
  std::string name;
  float first;
  float second;
  float third;
};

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

constexpr Way kSequential = {"1", "", ""};
constexpr Way kParallelWays[] = {
    {"4", "0", ""},    // every batch on the threads
    {"3", "0", "1"},   // one hit per batch: reading and rendering overlap on each hit
    {"8", "0", "7"},   // batches that end anywhere in the score
    {"2", "", ""},     // the defaults: small work stays on the reading thread
};

void set_or_unset(const char* name, const char* value) {
  if (*value == '\0') {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

Outcome run_lines(const std::vector<Line>& lines, const Way& way) {
  set_or_unset("DRUMRENDER_THREADS", way.threads);
  set_or_unset("DRUMRENDER_PARALLEL_WORK", way.min_work);
  set_or_unset("DRUMRENDER_BATCH", way.batch);
  reset_process_state();
  drumtest::ConsoleCapture console;
  for (const Line& line : lines) dispatch_command(line.name.c_str(), line.first, line.second, line.third);
  render_finish();
  return {std::vector<int16_t>(mix_buffer, mix_buffer + kMixSlots), noise_state, output_length, console.text()};
}

class RenderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"DRUMRENDER_THREADS", "DRUMRENDER_PARALLEL_WORK", "DRUMRENDER_BATCH"}) unsetenv(name);
    reset_process_state();
  }
};

std::string describe(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) {
    text += l.name + " " + std::to_string(l.first) + " " + std::to_string(l.second) + " " + std::to_string(l.third) + "\n";
  }
  return text;
}

int64_t first_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  for (size_t j = 0; j < a.size(); ++j) {
    if (a[j] != b[j]) return static_cast<int64_t>(j);
  }
  return -1;
}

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
  // A pile of hits on a few slots, which a split by slot range could not share out.
  Case pile{"a pile of hits on a few slots", {{"len", 10000, 0, 0}}};
  for (int i = 0; i < 3000; ++i) pile.lines.push_back({i % 2 == 0 ? "s_hhc0" : "s_sd0", 1000, 5, 1});
  cases.push_back(pile);
  for (const Case& c : cases) expect_same_in_every_way(c.lines, c.rule);
}

TEST_F(RenderTest, RandomScoresGiveTheSequentialBytes) {
  std::mt19937 random(20261222);
  const char* voices[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "s_bd0x"};
  const float lengths[] = {0.03f, 2, 5, 60, 200, 250, 300, 1000, 0, -3};
  const float volumes[] = {1, 0.5f, -1, 0, 3, 1e30f, INFINITY, NAN, 1e-30f};
  for (int score = 0; score < 40; ++score) {
    std::vector<Line> lines;
    const int count = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      const uint32_t pick = random() % 100;
      const float time = static_cast<float>(static_cast<int>(random() % 12000) - 1000) + (random() % 1000) / 1000.0f;
      if (pick < 8) {
        lines.push_back({"len", pick < 2 ? 10000.0f : time, 0, 0});
      } else {
        const float length = pick < 10 ? 3000 : lengths[random() % std::size(lengths)];
        lines.push_back({voices[random() % std::size(voices)], time, length, volumes[random() % std::size(volumes)]});
      }
    }
    expect_same_in_every_way(lines, ("random score " + std::to_string(score)).c_str());
    if (HasFailure()) return;
  }
}

TEST_F(RenderTest, WhileMixWideIsSetEveryHitGoesThroughAddToMix) {
  const std::vector<Line> lines = {{"len", 1000, 0, 0}, {"s_sd0", 0, 500, 5}, {"s_hhc0", 0, 500, 1}, {"s_bd0", 10, 100, 2}};
  const Outcome plain = run_lines(lines, kSequential);
  std::vector<int64_t> wide(kMixSlots);
  for (const Way& way : {kSequential, kParallelWays[0]}) {
    set_or_unset("DRUMRENDER_THREADS", way.threads);
    set_or_unset("DRUMRENDER_PARALLEL_WORK", way.min_work);
    reset_process_state();
    std::fill(wide.begin(), wide.end(), 0);
    mix_wide = wide.data();
    for (const Line& line : lines) dispatch_command(line.name.c_str(), line.first, line.second, line.third);
    render_finish();
    mix_wide = nullptr;
    EXPECT_EQ(first_difference(plain.mix, std::vector<int16_t>(mix_buffer, mix_buffer + kMixSlots)), -1) << way.threads;
    // The wide sums wrap to the mix, and the loud snare went past 16 bits somewhere.
    int64_t wrapped = 0;
    int64_t beyond = 0;
    for (int64_t j = 0; j < kMixSlots; ++j) {
      if (static_cast<int16_t>(static_cast<uint16_t>(wide[j])) != mix_buffer[j]) ++wrapped;
      if (wide[j] > 32767 || wide[j] < -32768) ++beyond;
    }
    EXPECT_EQ(wrapped, 0) << way.threads;
    EXPECT_GT(beyond, 0) << way.threads;
  }
}

TEST_F(RenderTest, ThreadCountComesFromTheEnvironment) {
  unsetenv("DRUMRENDER_THREADS");
  reset_process_state();
  const int online = render_threads();
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(online, std::clamp<long>(std::min<long>(CPU_COUNT(&set), sysconf(_SC_NPROCESSORS_ONLN)), 1, kMaxThreads));
  struct Case {
    const char* value;
    int threads;
  };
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
