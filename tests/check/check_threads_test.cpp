// The checker on several threads: its hits rendered in batches on the render pool
// give the findings, wrap spans and mix of the one-thread check, also with windows
// of wide sums small enough that the score is read again for each of them and for
// the lines of the wrapped spans.
#include "check/check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/console_capture.h"
#include "e2e/run_binary.h"
#include "kit/kit.h"
#include "mix/mix.h"

namespace drumtest {
namespace {

struct Outcome {
  std::string diagnostics;  // formatted, one a line
  std::string wraps;        // first, last, peak, hits and lines of each span
  std::vector<int16_t> mix;
};

Outcome check_with(const std::string& score, const drumrender::CheckOptions& options, const char* threads,
                   const char* min_work) {
  setenv("DRUMRENDER_THREADS", threads, 1);
  setenv("DRUMRENDER_PARALLEL_WORK", min_work, 1);
  drumrender::CheckResult r;
  EXPECT_EQ(drumrender::check_score(score, options, &r), 0) << r.failure;
  Outcome out;
  for (const drumrender::Diagnostic& d : r.diagnostics) out.diagnostics += drumrender::format_diagnostic("s", d) + "\n";
  out.diagnostics += drumrender::summary_line("s", r);
  for (const drumrender::WrapSpan& w : r.wraps) {
    char span[96];
    std::snprintf(span, sizeof span, "%d..%d peak %lld hits %lld:", w.first, w.last, static_cast<long long>(w.peak),
                  static_cast<long long>(w.hits));
    out.wraps += span;
    for (int64_t line : w.lines) out.wraps.append(" ").append(std::to_string(line));
    out.wraps += "\n";
  }
  out.mix.assign(drumrender::mix_buffer, drumrender::mix_buffer + drumrender::output_length);
  return out;
}

TEST(CheckThreads, EveryThreadCountFindsWhatOneThreadFinds) {
  const std::string kit = make_scratch_dir();
  {
    ConsoleCapture quiet;
    ASSERT_EQ(drumrender::write_kit(kit.c_str(), true), 0);
  }
  std::mt19937 random(20270104);
  const char* names[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "s_bd", "s_sd", "s_hhc", "s_crash", "s_tamb"};
  const float volumes[] = {0.5f, 1, 2.5f, -3, 4, 0.9f};
  // Lines with something to say about their text, among the hits.
  const char* odd[] = {"kick 0 0 1\n", "s_bd0 0,5 250 1\n", "s_sd 100ms 0 1\n", "\n", "# a comment\n",
                       "// not a comment\n", "s_hhc0\t10 20 1\n", "S_BD0 10 10 1\n", "s_tamb 5 0 1 extra\n",
                       "s_ride 0x10 0 1\n", " s_bd0 0 10 1\n", "s_crash 1e9 0 1\n"};
  struct Song {
    std::string score;
    int seconds;  // its length: drumrender's buffer, or a longer one
    bool stops;
  };
  std::vector<Song> songs;
  for (int n = 0; n < 6; ++n) {
    // Loud overlapping hits, a len that erases some now and then; four in
    // drumrender's buffer (whose hits the render pool's batches mix), one of 30 s
    // (mixed on the reading thread), and one that stops the run. The last is longer
    // than the reader's input buffer: a second thread reads its pieces.
    const int seconds = n == 3 ? 30 : 10;
    const int ms = seconds * 1000;
    std::string score = "len " + std::to_string(ms) + " 0 0\n";
    for (int i = 0; i < (n == 5 ? 6000 : 25 * seconds); ++i) {
      const int time = static_cast<int>(random() % static_cast<uint32_t>(ms + 1000)) - 300;
      if (random() % 60 == 0) {
        score += "len " + std::to_string(ms * 2 / 3 + time / 3) + " 0 0\n";
        continue;
      }
      if (random() % 20 == 0) {
        score += odd[random() % std::size(odd)];
        continue;
      }
      score += std::string(names[random() % std::size(names)]) + " " + std::to_string(time) + " " +
               std::to_string(random() % 1000) + " " + std::to_string(volumes[random() % std::size(volumes)]) + "\n";
    }
    if (n == 4) score += "nospace\ns_sd0 0 1000 4\n";
    songs.push_back({score, seconds, n == 4});
  }
  for (size_t n = 0; n < songs.size(); ++n) {
    drumrender::CheckOptions whole;
    whole.kit_dir = kit.c_str();
    whole.capacity = songs[n].seconds * drumrender::kSampleRate;
    drumrender::CheckOptions small = whole;
    small.window_slots = 16 * drumrender::kWatchBlockSlots;
    small.recent_hits = 5;
    for (const drumrender::CheckOptions& options : {whole, small}) {
      const Outcome one = check_with(songs[n].score, options, "1", "");
      if (!songs[n].stops) {
        EXPECT_NE(one.wraps, "") << "score " << n << " does not wrap";
      }
      for (const char* threads : {"2", "5"}) {
        const Outcome many = check_with(songs[n].score, options, threads, "0");
        const std::string where = "score " + std::to_string(n) + ", window " +
                                  std::to_string(options.window_slots) + ", threads " + threads;
        EXPECT_EQ(many.diagnostics, one.diagnostics) << where;
        EXPECT_EQ(many.wraps, one.wraps) << where;
        EXPECT_TRUE(many.mix == one.mix) << where;
      }
    }
  }
  unsetenv("DRUMRENDER_THREADS");
  unsetenv("DRUMRENDER_PARALLEL_WORK");
}

}  // namespace
}  // namespace drumtest
