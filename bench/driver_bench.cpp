// Throughput of the score reader and the WAV writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.h"
#include "driver/dispatch.h"
#include "driver/run.h"
#include "driver/score.h"
#include "driver/score_number.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"

namespace {

void BM_ScanThree(benchmark::State& state) {
  const char* text = "  1234.5678 -250.125 0.8 trailing words";
  float numbers[3];
  for (auto _ : state) {
    benchmark::DoNotOptimize(drumrender::scan_three(text, numbers));
  }
}
BENCHMARK(BM_ScanThree);

// A score of 100,000 lines that reach the dispatcher but match no command, read
// from a file: the cost of reading, splitting and scanning alone. Argument 0: LF
// line ends; 1: CR LF (both read in place from the input buffer); 2: a CR inside
// every line (every line byte by byte through the line buffer).
void BM_ReadScore(benchmark::State& state) {
  char path[] = "/tmp/drumrender-bench-XXXXXX";
  const int fd = mkstemp(path);
  const char* line_end = state.range(0) == 1 ? "\r\n" : "\n";
  const char* line_start = state.range(0) == 2 ? "h\rit " : "hit ";
  std::string score;
  for (int i = 0; i < 100000; ++i) score += line_start + std::to_string(i) + ".25 125 0.8" + line_end;
  if (write(fd, score.data(), score.size()) != static_cast<ssize_t>(score.size())) std::abort();
  for (auto _ : state) {
    drumrender::reset_process_state();
    lseek(fd, 0, SEEK_SET);
    drumrender::read_score_from(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * score.size()));
  close(fd);
  unlink(path);
}
BENCHMARK(BM_ReadScore)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The command table's search: a name of the first row, one of the last, and a
// name of no row (which is compared with every row), in turn.
void BM_CommandRow(benchmark::State& state) {
  const char* names[] = {"s_bd0", "s_tamb", "s_tamx"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(drumrender::command_row(names[i]));
    i = i == 2 ? 0 : i + 1;
  }
}
BENCHMARK(BM_CommandRow);

void BM_WriteFullBuffer(benchmark::State& state) {
  drumrender::reset_process_state();
  drumrender::set_output_length(drumrender::kMixSlots);
  for (auto _ : state) {
    if (drumrender::write_wav_header("/dev/null") != 0) std::abort();
    benchmark::DoNotOptimize(drumrender::write_samples());
  }
}
BENCHMARK(BM_WriteFullBuffer)->Unit(benchmark::kMicrosecond);

// A full buffer replacing a file of the same size, as a rerun of a score does:
// through an unnamed new file (1), or the named temporary file of filesystems
// without unnamed files (0).
void BM_ReplaceFullBuffer(benchmark::State& state) {
  drumrender::reset_process_state();
  drumrender::set_unnamed_temp_allowed(state.range(0) != 0);
  drumrender::set_output_length(drumrender::kMixSlots);
  char dir[] = "/tmp/drumrender-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string path = std::string(dir) + "/out.wav";
  for (auto _ : state) {
    if (drumrender::write_wav_header(path.c_str()) != 0 || drumrender::write_samples() != 0) std::abort();
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
  drumrender::set_unnamed_temp_allowed(true);
}
BENCHMARK(BM_ReplaceFullBuffer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
