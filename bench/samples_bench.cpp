// Cost of loading a sample file whose "data" chunk sits behind a large chunk (the
// byte-by-byte tag search), and of mixing a long sample.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/console.h"
#include "driver/run.h"
#include "mix/mix.h"
#include "mix/scaled_mix.h"
#include "samples/wav_loader.h"

namespace {

std::string le(uint32_t v, int width) {
  std::string s;
  for (int b = 0; b < width; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  return s;
}

// A WAV file with a chunk of skip_bytes between the format chunk and the data.
std::string wav_with_chunk(uint32_t skip_bytes, uint32_t values) {
  std::string w = "RIFF" + le(0, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(44100, 4) +
                  le(88200, 4) + le(2, 2) + le(16, 2);
  w += "LIST" + le(skip_bytes, 4) + std::string(skip_bytes, 'x');
  w += "data" + le(2 * values, 4) + std::string(2 * values, '\x01');
  return w;
}

// Loads "kick.wav" (2 MB chunk before 1 s of data) from a scratch directory.
void BM_LoadAfterLargeChunk(benchmark::State& state) {
  char dir[] = "/tmp/drumrender-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  const std::string bytes = wav_with_chunk(2 * 1024 * 1024, 44100);
  std::FILE* file = std::fopen("kick.wav", "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  std::fclose(file);
  std::FILE* sink = std::fopen("/dev/null", "w");
  drumrender::set_console(sink);
  for (auto _ : state) {
    drumrender::reset_process_state();
    benchmark::DoNotOptimize(drumrender::load_wav_sample("kick.wav"));
  }
  drumrender::set_console(nullptr);
  std::fclose(sink);
  drumrender::reset_process_state();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  unlink("kick.wav");
  if (chdir("/") != 0 || rmdir(dir) != 0) std::abort();
}
BENCHMARK(BM_LoadAfterLargeChunk)->Unit(benchmark::kMillisecond);

// Mixes a sample as long as the buffer, from slot `start` on: the cost follows the
// part that lands inside the buffer.
void BM_MixLongSample(benchmark::State& state) {
  const auto start = static_cast<int32_t>(state.range(0));
  std::vector<int16_t> values(drumrender::kMixSlots);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i * 31);
  drumrender::reset_process_state();
  for (auto _ : state) {
    drumrender::mix_scaled(start, values.data(), static_cast<int32_t>(values.size()), 0.8);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MixLongSample)->Arg(0)->Arg(drumrender::kMixSlots - 1000)->Arg(INT32_MAX)->Unit(benchmark::kMicrosecond);

// The same hit through each mixing loop, at a volume the score can give (a float):
// 0.8 (a fraction of 24 bits), 1 and 2 (whole numbers).
void BM_MixLoop(benchmark::State& state) {
  const auto loop = static_cast<drumrender::MixLoop>(state.range(0));
  const double volume = static_cast<double>(static_cast<float>(state.range(1)) / 10.0F);
  if (!drumrender::mix_loop_available(loop)) {
    state.SkipWithError("loop not available");
    return;
  }
  std::vector<int16_t> values(drumrender::kMixSlots);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i * 31);
  std::vector<int16_t> slots(values.size());
  for (auto _ : state) {
    drumrender::mix_values_with(loop, slots.data(), values.data(), static_cast<int64_t>(values.size()), volume);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MixLoop)->ArgsProduct({{0, 1, 2, 3}, {8, 10, 20}})->Unit(benchmark::kMicrosecond);

}  // namespace
