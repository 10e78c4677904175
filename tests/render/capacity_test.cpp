// A mix buffer of another capacity, on one thread or several: a score that fits 10
// seconds gives drumrender's bytes whatever the capacity; a longer score gives, slot
// by slot, what the reference loops give; hits past the capacity write nothing and
// take no memory.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/console_capture.h"
#include "common/convert.h"
#include "common/resident_pages.h"
#include "driver/dispatch.h"
#include "driver/score.h"
#include "e2e/run_binary.h"
#include "mix/mix.h"
#include "mix/slot_sinks.h"
#include "mix/wav_writer.h"
#include "render/render.h"
#include "samples/wav_fixture.h"
#include "synth/noise.h"
#include "synth/voice_render.h"

namespace drumrender {
namespace {

// The settings of one way to render ("" leaves a variable unset).
struct Way {
  const char* threads;
  const char* min_work;
  const char* batch;
};

constexpr Way kWays[] = {
    {"1", "", ""},    // the sequential path
    {"4", "0", ""},   // every batch on the threads
    {"3", "0", "7"},  // batches that end anywhere in the score
    {"2", "", ""},    // the defaults
};

void set_or_unset(const char* name, const char* value) {
  if (*value == '\0') {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

std::string describe(const Way& way, int64_t capacity) {
  return std::string("threads ") + way.threads + " batch '" + way.batch + "' capacity " + std::to_string(capacity);
}

// The samples the scores play: kick.wav and sd.wav long and random, chh.wav at the
// 16-bit limits.
class CapacityTest : public drumtest::ScratchDirTest {
 protected:
  void SetUp() override {
    drumtest::ScratchDirTest::SetUp();
    std::mt19937 random(11);
    kick_.resize(5000);
    for (int16_t& v : kick_) v = static_cast<int16_t>(random());
    snare_.resize(30000);
    for (int16_t& v : snare_) v = static_cast<int16_t>(random());
    hat_ = {32767, -32768, -1};
    put("kick.wav", drumtest::wav_of(kick_));
    put("sd.wav", drumtest::wav_of(snare_));
    put("chh.wav", drumtest::wav_of(hat_));
  }
  void TearDown() override {
    for (const char* name : {"DRUMRENDER_THREADS", "DRUMRENDER_PARALLEL_WORK", "DRUMRENDER_BATCH"}) unsetenv(name);
    drumtest::ScratchDirTest::TearDown();
  }

  // Reads score through the reader into a buffer of `capacity` slots, the way's
  // settings in force; leaves the mix as the run left it and returns the log.
  static std::string render(const std::string& score, int64_t capacity, const Way& way) {
    set_or_unset("DRUMRENDER_THREADS", way.threads);
    set_or_unset("DRUMRENDER_PARALLEL_WORK", way.min_work);
    set_or_unset("DRUMRENDER_BATCH", way.batch);
    reset_process_state();
    EXPECT_EQ(set_mix_capacity(capacity), 0);
    drumtest::write_file("score.txt", score);
    drumtest::ConsoleCapture console;
    const int fd = ::open("score.txt", O_RDONLY);
    EXPECT_EQ(read_score_from(fd), kScoreEnd);
    ::close(fd);
    return console.text();
  }

  // The output file of the run that render left.
  static std::string written() {
    EXPECT_EQ(write_wav_header("out.wav"), 0);
    EXPECT_EQ(write_samples(), 0);
    return drumtest::read_file("out.wav");
  }

  std::vector<int16_t> kick_;
  std::vector<int16_t> snare_;
  std::vector<int16_t> hat_;
};

// A random hit line of any drum that loads, at a time in [from_ms, to_ms).
std::string random_hit(std::mt19937& random, int from_ms, int to_ms) {
  const char* names[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "s_bd", "s_sd", "s_hhc"};
  const int lengths[] = {30, 60, 60, 120, 250, 300};  // repeated counts: their tables serve the second hits
  const int ms = from_ms + static_cast<int>(random() % static_cast<uint32_t>(to_ms - from_ms));
  char line[96];
  std::snprintf(line, sizeof line, "%s %d.%03u %d 0.%02u\n", names[random() % std::size(names)], ms,
                static_cast<unsigned>(random() % 1000), lengths[random() % std::size(lengths)],
                static_cast<unsigned>(1 + random() % 99));
  return line;
}

// Scores whose len lines lie within 10 s: the capacity changes neither the file nor
// the log (hits past 10 s are mixed into a larger buffer but never written).
TEST_F(CapacityTest, ScoresWithinTenSecondsGiveTheSameBytesWhateverTheCapacity) {
  struct Case {
    const char* rule;
    std::string score;
  };
  std::vector<Case> cases = {
      {"hits straddling both ends", "len 10000 0 0\ns_hho0 -50 100 1\ns_sd0 9990 500 1\ns_bd 9999 0 1\n"
                                    "s_hhc -0.05 0 1\ns_bd0 9999.99 1000 1\n"},
      {"len lines between the hits", "s_sd0 0 500 1\nlen 2000 0 0\ns_hhc0 0 300 1\nlen 1000 0 0\n"
                                     "s_hho0 10 300 1\ns_sd 100 0 -1\nlen 3000 0 0\ns_bd 500 0 0.5\n"},
      {"hits past 10 s, mixed into a larger buffer but not written",
       "len 10000 0 0\ns_sd0 9000 5000 1\ns_bd0 12000 1000 1\ns_sd 15000 0 1\ns_hhc0 10000 100 1\n"},
  };
  // Many hits (more than one input buffer of text, so it is read ahead) for the threads.
  std::mt19937 random(5);
  Case many{"thousands of hits under a few lens", "len 4000 0 0\n"};
  for (int i = 0; i < 3000; ++i) {
    many.score += random_hit(random, -200, 12000);
    if (i == 1000) many.score += "len 10000 0 0\n";
    if (i == 2000) many.score += "len 9000.5 0 0\n";
  }
  cases.push_back(many);
  const int64_t capacities[] = {kMixSlots + 1, 10 * int64_t{kMixSlots}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string log = render(c.score, kMixSlots, kWays[0]);
    const std::string wav = written();
    for (int64_t capacity : capacities) {
      for (const Way& way : kWays) {
        EXPECT_EQ(render(c.score, capacity, way), log) << describe(way, capacity);
        EXPECT_TRUE(written() == wav) << describe(way, capacity);
      }
    }
  }
}

// What a score does, worked out the plain way: each line in turn, the synthesized
// hits through the reference loops (no tables) from the noise state their line
// reaches, the samples value by value in doubles, a len clearing below itself.
struct Model {
  std::vector<int16_t> mix;
  int32_t length = 0;
  uint64_t noise = 0;

  // One line; sample holds the values of a sample row's file (nullptr for the others).
  void line(const std::string& name, float first, float second, float third, const std::vector<int16_t>* sample) {
    const auto capacity = static_cast<int64_t>(mix.size());
    int32_t start = 0;
    ASSERT_EQ(ms_to_samples(first, &start), 0);
    if (name == "len") {
      length = static_cast<int32_t>(std::clamp<int64_t>(start, 0, capacity));
      std::fill(mix.begin(), mix.begin() + length, 0);
      return;
    }
    if (sample != nullptr) {
      for (size_t i = 0; i < sample->size(); ++i) {
        const int64_t j = start + static_cast<int64_t>(i);
        if (j < 0 || j >= capacity) continue;
        const int16_t add = low16(to_int32_saturating(static_cast<double>((*sample)[i]) * static_cast<double>(third)));
        mix[static_cast<size_t>(j)] = static_cast<int16_t>(static_cast<uint16_t>(mix[static_cast<size_t>(j)]) +
                                                           static_cast<uint16_t>(add));
      }
      return;
    }
    int32_t count = 0;
    ASSERT_EQ(ms_to_samples(second, &count), 0);
    const VoiceKind kind = name == "s_bd0"   ? VoiceKind::kKick
                           : name == "s_sd0" ? VoiceKind::kSnare
                           : name == "s_hhc0" ? VoiceKind::kClosedHat
                                              : VoiceKind::kOpenHat;
    if (count <= 0) return;
    const SynthHit hit{kind, start, count, static_cast<double>(third), noise, nullptr};
    SlotSink sink{mix.data(), 0};
    render_hit_slots_reference(hit, std::clamp<int64_t>(start, 0, capacity),
                               std::clamp<int64_t>(int64_t{start} + count, 0, capacity), sink);
    noise = noise_advanced(noise, hit_draws(kind, count));
  }
};

// Runs the model over score text of simple lines ("name first second third\n").
Model model_of(const std::string& score, int64_t capacity, const std::vector<int16_t>& kick,
               const std::vector<int16_t>& snare, const std::vector<int16_t>& hat) {
  Model model;
  model.mix.assign(static_cast<size_t>(capacity), 0);
  size_t at = 0;
  while (at < score.size()) {
    const size_t end = score.find('\n', at);
    char name[16];
    char first[32];
    char second[32];
    char third[32];
    EXPECT_EQ(std::sscanf(score.substr(at, end - at).c_str(), "%15s %31s %31s %31s", name, first, second, third), 4);
    at = end + 1;
    const std::string n = name;
    const std::vector<int16_t>* sample = n == "s_bd" ? &kick : n == "s_sd" ? &snare : n == "s_hhc" ? &hat : nullptr;
    model.line(n, std::strtof(first, nullptr), std::strtof(second, nullptr), std::strtof(third, nullptr), sample);
  }
  return model;
}

// A 3-minute song in a 200-second buffer (more stripes than the batches walk
// whole): every slot of the buffer (the written ones and those past the length) and
// the noise state are the reference's, on one thread and on several; the first 10 s
// of its file are those of the same song rendered by drumrender.
TEST_F(CapacityTest, ALongSongGivesTheReferenceSlotBySlot) {
  constexpr int64_t kCapacity = 200 * int64_t{kSampleRate};
  std::mt19937 random(2026);
  std::string score;
  for (int i = 0; i < 60; ++i) score += random_hit(random, 0, 180000);
  score += "len 30000 0 0\n";
  for (int i = 0; i < 60; ++i) score += random_hit(random, 0, 200000);
  score += "len 180000 0 0\n";
  for (int i = 0; i < 1100; ++i) score += random_hit(random, -300, i % 50 == 0 ? 200500 : 181000);
  const Model want = model_of(score, kCapacity, kick_, snare_, hat_);
  ASSERT_EQ(want.length, 180 * kSampleRate);

  render(score, kMixSlots, kWays[0]);
  const std::string ten_seconds = written();
  for (const Way& way : kWays) {
    SCOPED_TRACE(describe(way, kCapacity));
    render(score, kCapacity, way);
    EXPECT_EQ(output_length, want.length);
    EXPECT_EQ(noise_state, want.noise);
    int64_t first_wrong = -1;
    for (int64_t j = 0; j < kCapacity && first_wrong < 0; ++j) {
      if (mix_buffer[j] != want.mix[static_cast<size_t>(j)]) first_wrong = j;
    }
    EXPECT_EQ(first_wrong, -1);
    const std::string wav = written();
    ASSERT_EQ(wav.size(), kWavHeaderBytes + 2 * static_cast<size_t>(want.length));
    EXPECT_TRUE(wav.compare(kWavHeaderBytes, ten_seconds.size() - kWavHeaderBytes, ten_seconds,
                            kWavHeaderBytes) == 0);
  }
}

// Hits that start at or past the capacity (synthesized and sampled) write no slot
// and fault no page of the mapped buffer, but their noise draws still count for
// the hits after them.
TEST_F(CapacityTest, HitsPastTheCapacityWriteNothingAndTakeNoMemory) {
  constexpr int64_t kCapacity = 2 * int64_t{kMixSlots};
  const std::string score =
      "len 20000 0 0\n"
      "s_sd0 20000 1000 1\ns_hho0 25000 3000 1\ns_hhc0 40000000 100 1\ns_bd0 20000 500 1\n"
      "s_bd 20000 0 1\ns_sd 30000000 0 1\ns_hhc 20000.02 0 1\n"
      "s_hhc0 10 10 1\n";
  const Model want = model_of(score, kCapacity, kick_, snare_, hat_);
  for (const Way& way : kWays) {
    SCOPED_TRACE(describe(way, kCapacity));
    render(score, kCapacity, way);
    // Only the pages of the last hit's 441 slots, counted before anything reads the buffer.
    EXPECT_EQ(drumtest::resident_pages(mix_buffer, 2 * kCapacity), drumtest::pages_of_slots(441, 882));
    EXPECT_EQ(noise_state, want.noise);
    int64_t first_wrong = -1;
    for (int64_t j = 0; j < kCapacity && first_wrong < 0; ++j) {
      if (mix_buffer[j] != want.mix[static_cast<size_t>(j)]) first_wrong = j;
    }
    EXPECT_EQ(first_wrong, -1);
  }
}

}  // namespace
}  // namespace drumrender
