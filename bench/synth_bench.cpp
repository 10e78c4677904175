// Cost of the synthesized drums: each voice over a whole 10-second buffer, a snare
// of about two billion samples (which must cost what its part inside the buffer
// costs), one hit from its per-count table against the reference formulas, and
// whole scores of synthesized hits on one thread against all of them.
//
// The score benchmarks carry the commands out in process (no reading, no file), so
// they show what rendering costs; the threads are started by the first iteration
// and reused after it, as in a long score.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/dispatch.h"
#include "driver/run.h"
#include "mix/mix.h"
#include "render/render.h"
#include "synth/hat_block.h"
#include "synth/voice_render.h"
#include "synth/voice_tables.h"
#include "synth/voices.h"

namespace {

using drumrender::VoiceKind;
using Voice = void (*)(int32_t start, int32_t count, double v);

template <Voice voice>
void full_buffer_hit(benchmark::State& state) {
  for (auto _ : state) {
    voice(0, drumrender::kMixSlots, 1.0);
    benchmark::DoNotOptimize(drumrender::mix_buffer[drumrender::kMixSlots - 1]);
  }
  state.SetItemsProcessed(state.iterations() * drumrender::kMixSlots);
}

void BM_SnareTwoBillionSamples(benchmark::State& state) {
  for (auto _ : state) {
    drumrender::synth_snare(0, 2116800000, 1.0);  // "s_sd0 0 48000000 1"
    benchmark::DoNotOptimize(drumrender::mix_buffer[0]);
  }
}

// One hit of range(0) samples of the voice, with its table (range(1) = 1) or from
// the reference formulas (0); range(2) = 1 runs the reference per-sample loops, 2
// the SSE2 block loop where the processor would run the AVX2 one.
template <VoiceKind kind>
void one_hit(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  std::vector<double> values(static_cast<size_t>(drumrender::voice_table_length(kind, count)));
  drumrender::VoiceTable table{values.data(), drumrender::fill_voice_table(kind, count, values.data())};
  const drumrender::SynthHit hit{kind, 0, count, 0.8, 0x1B185D5692ACE2BFULL, state.range(1) != 0 ? &table : nullptr};
  const bool reference = state.range(2) == 1;
  if (state.range(2) == 2) drumrender::hat_use_avx2 = false;
  std::vector<int16_t> slots(static_cast<size_t>(count));
  for (auto _ : state) {
    drumrender::SlotSink sink{slots.data(), 0};
    if (reference) {
      drumrender::render_hit_slots_reference(hit, 0, count, sink);
    } else {
      drumrender::render_hit_slots(hit, 0, count, sink);
    }
    benchmark::DoNotOptimize(slots.data());
  }
  drumrender::hat_use_avx2 = drumrender::hat_lanes_available(drumrender::HatLanes::kAvx2);
  state.SetItemsProcessed(state.iterations() * count);
}

struct Command {
  const char* name;
  float first;
  float second;
  float third;
};

// The groove: 400 synthesized hits on a 16th grid over 10 s.
std::vector<Command> groove() {
  std::vector<Command> score = {{"len", 10000, 0, 0}};
  const Command kinds[] = {{"s_bd0", 0, 250, 0.8f}, {"s_sd0", 0, 200, 0.8f}, {"s_hhc0", 0, 60, 0.8f},
                           {"s_hho0", 0, 300, 0.8f}};
  for (int i = 0; i < 400; ++i) {
    Command c = kinds[i % 4];
    c.first = static_cast<float>((i % 160) * 62.5);
    score.push_back(c);
  }
  return score;
}

// 1,000,000 closed hats of 2 ms spread over the buffer.
std::vector<Command> million_hats() {
  std::vector<Command> score = {{"len", 10000, 0, 0}};
  uint32_t x = 1;
  for (int i = 0; i < 1000000; ++i) {
    x = x * 1664525U + 1013904223U;
    score.push_back({"s_hhc0", static_cast<float>(x % 9998000) / 1000.0f, 2, 0.5f});
  }
  return score;
}

std::vector<Command> long_snare() { return {{"len", 10000, 0, 0}, {"s_sd0", 0, 10000, 1}}; }

// The score on range(0) threads (0: the online CPUs).
template <std::vector<Command> (*make)()>
void whole_score(benchmark::State& state) {
  const std::vector<Command> score = make();
  if (state.range(0) > 0) {
    setenv("DRUMRENDER_THREADS", std::to_string(state.range(0)).c_str(), 1);
  } else {
    unsetenv("DRUMRENDER_THREADS");
  }
  for (auto _ : state) {
    drumrender::reset_process_state();
    for (const Command& c : score) drumrender::dispatch_command(c.name, c.first, c.second, c.third);
    drumrender::render_finish();
    benchmark::DoNotOptimize(drumrender::mix_buffer[0]);
  }
  unsetenv("DRUMRENDER_THREADS");
  drumrender::reset_process_state();
}

}  // namespace

BENCHMARK(full_buffer_hit<drumrender::synth_kick>)->Name("BM_Kick10s")->Unit(benchmark::kMillisecond);
BENCHMARK(full_buffer_hit<drumrender::synth_snare>)->Name("BM_Snare10s")->Unit(benchmark::kMillisecond);
BENCHMARK(full_buffer_hit<drumrender::synth_closed_hat>)->Name("BM_ClosedHat10s")->Unit(benchmark::kMillisecond);
BENCHMARK(full_buffer_hit<drumrender::synth_open_hat>)->Name("BM_OpenHat10s")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnareTwoBillionSamples)->Unit(benchmark::kMillisecond);

// Table (1) against direct (0), at the million-line score's 2 ms, a groove length and
// a buffer's length; for the hi-hats also their blocked loops (0) against their
// reference loops (1) and the SSE2 block loop (2).
#define DRUMRENDER_ONE_HIT(kind, name, loops)                                                  \
  BENCHMARK(one_hit<kind>)->Name(name)->ArgsProduct({{88, 11025, 441000}, {0, 1}, loops}) \
      ->Unit(benchmark::kMicrosecond)
DRUMRENDER_ONE_HIT(VoiceKind::kKick, "BM_KickHit", {0});
DRUMRENDER_ONE_HIT(VoiceKind::kSnare, "BM_SnareHit", {0});
DRUMRENDER_ONE_HIT(VoiceKind::kClosedHat, "BM_ClosedHatHit", (std::vector<int64_t>{0, 1, 2}));
DRUMRENDER_ONE_HIT(VoiceKind::kOpenHat, "BM_OpenHatHit", (std::vector<int64_t>{0, 1, 2}));

// One thread against 2, 4 and all.
BENCHMARK(whole_score<groove>)->Name("BM_GrooveScore")->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(whole_score<million_hats>)
    ->Name("BM_MillionHatsScore")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(whole_score<long_snare>)->Name("BM_LongSnareScore")->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
