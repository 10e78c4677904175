// Cost of the synthesized drums: each voice over a whole 10-second buffer, and a
// snare of about two billion samples, which must cost what its part inside the
// buffer costs.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "mix/mix.h"
#include "synth/voices.h"

namespace {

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

}  // namespace

BENCHMARK(full_buffer_hit<drumrender::synth_kick>)->Name("BM_Kick10s")->Unit(benchmark::kMillisecond);
BENCHMARK(full_buffer_hit<drumrender::synth_snare>)->Name("BM_Snare10s")->Unit(benchmark::kMillisecond);
BENCHMARK(full_buffer_hit<drumrender::synth_closed_hat>)->Name("BM_ClosedHat10s")->Unit(benchmark::kMillisecond);
BENCHMARK(full_buffer_hit<drumrender::synth_open_hat>)->Name("BM_OpenHat10s")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnareTwoBillionSamples)->Unit(benchmark::kMillisecond);
