// Long mix buffers: a 3-minute song rendered into a buffer of its length (time and
// memory), and an hour-long buffer that holds a few hits (memory).
//
// Memory is the process's peak resident set (getrusage) over one rendering, after
// the kernel's peak has been brought down to the memory resident at its start
// (writing 5 to /proc/self/clear_refs): peak_MiB is that peak, added_MiB what the
// rendering added to it, and added_per_slot those bytes per slot of the output (the
// song) or per slot the hits touch (the hour); mix_MiB is the mix buffer's own
// resident pages (mincore, exact), mix_per_slot the same per slot. Where the peak
// cannot be reset the memory counters are left out. The thread count is
// DRUMRENDER_THREADS's, as in a run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/console.h"
#include "driver/dispatch.h"
#include "driver/run.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"
#include "render/render.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Line {
  const char* name;
  float first;
  float second;
  float third;
};

// Brings the peak resident set down to the memory resident now; false when the
// kernel does not allow it.
bool reset_peak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool done = write(fd, "5", 1) == 1;
  close(fd);
  return done;
}

int64_t peak_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t{usage.ru_maxrss} * 1024;
}

int64_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return int64_t{resident} * sysconf(_SC_PAGESIZE);
}

// The mix buffer's resident bytes.
int64_t mix_resident_bytes() {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = 2 * static_cast<size_t>(drumrender::mix_capacity);
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(static_cast<void*>(drumrender::mix_buffer), bytes, in.data()) != 0) return 0;
  int64_t pages = 0;
  for (unsigned char c : in) pages += c & 1;
  return pages * static_cast<int64_t>(page);
}

std::string le(uint32_t v, int width) {
  std::string s;
  for (int b = 0; b < width; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  return s;
}

// A canonical WAV file of `values` values of a decaying saw.
void put_sample(const char* name, uint32_t values) {
  std::string data;
  for (uint32_t i = 0; i < values; ++i) {
    const auto v = static_cast<int16_t>(static_cast<int32_t>((i * 397) % 16000) * static_cast<int32_t>(values - i) /
                                        static_cast<int32_t>(values) - 8000);
    data += le(static_cast<uint16_t>(v), 2);
  }
  const std::string body = "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(44100, 4) + le(88200, 4) + le(2, 2) +
                           le(16, 2) + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
  const std::string file = "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
  std::FILE* out = std::fopen(name, "wb");
  if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size()) std::abort();
  std::fclose(out);
}

// A scratch folder with the song's samples, the working directory while it lives.
struct Scratch {
  char dir[32] = "/tmp/drumrender-bench-XXXXXX";
  std::FILE* log = nullptr;
  Scratch() {
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    put_sample("kick.wav", 13000);
    put_sample("sd.wav", 11000);
    put_sample("chh.wav", 3000);
    log = std::fopen("/dev/null", "w");
    drumrender::set_console(log);
  }
  ~Scratch() {
    drumrender::set_console(nullptr);
    std::fclose(log);
    drumrender::reset_process_state();
    for (const char* name : {"kick.wav", "sd.wav", "chh.wav", "song.wav"}) unlink(name);
    if (chdir("/") != 0 || rmdir(dir) != 0) std::abort();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// The peak's growth over one rendering; `measured` is false where the peak cannot
// be reset.
struct Growth {
  bool measured;
  int64_t added;
  int64_t mix;  // the mix buffer's resident bytes at the end
};

// Renders lines into a fresh buffer of `capacity` slots (and, with `write`, writes
// the file).
Growth render_lines(const std::vector<Line>& lines, int64_t capacity, bool write) {
  drumrender::reset_process_state();
  if (drumrender::set_mix_capacity(capacity) != 0) std::abort();
  const bool measured = reset_peak();
  const int64_t before = resident_bytes();
  for (const Line& line : lines) drumrender::dispatch_command(line.name, line.first, line.second, line.third);
  drumrender::render_finish();
  const int64_t mix = mix_resident_bytes();  // before the writer reads the buffer's untouched pages
  if (write && (drumrender::write_wav_header("song.wav") != 0 || drumrender::write_samples() != 0)) std::abort();
  return {measured, peak_bytes() - before, mix};
}

// The kernel counts the resident pages of several threads per processor and sums
// them now and then, so with worker threads the figures may be off by a few
// hundred KB either way; DRUMRENDER_THREADS=1 gives them to the page.
void set_memory_counters(benchmark::State& state, Growth growth, int64_t slots) {
  if (!growth.measured) return;
  const int64_t added = growth.added;
  state.counters["peak_MiB"] = static_cast<double>(peak_bytes()) / kMiB;
  state.counters["added_MiB"] = static_cast<double>(added) / kMiB;
  state.counters["added_per_slot"] = static_cast<double>(added) / static_cast<double>(slots);
  state.counters["mix_MiB"] = static_cast<double>(growth.mix) / kMiB;
  state.counters["mix_per_slot"] = static_cast<double>(growth.mix) / static_cast<double>(slots);
}

// Three minutes at 120 beats a minute, 1,080 hits: a kick on every beat (synthesized
// and sampled in turn), a snare on every second one, hi-hats on three eighths of four.
std::vector<Line> song() {
  std::vector<Line> lines = {{"len", 180000, 0, 0}};
  for (int beat = 0; beat < 360; ++beat) {
    const auto ms = static_cast<float>(beat * 500);
    lines.push_back({beat % 2 == 0 ? "s_bd0" : "s_bd", ms, 250, 0.9F});
    if (beat % 2 == 1) lines.push_back({beat % 4 == 1 ? "s_sd0" : "s_sd", ms, 200, 0.8F});
    for (int eighth = 0; eighth < 2; ++eighth) {
      if ((beat * 2 + eighth) % 4 == 3) continue;
      lines.push_back({eighth == 0 ? "s_hhc0" : "s_hhc", ms + 250.0F * static_cast<float>(eighth), 60, 0.5F});
    }
  }
  return lines;
}

// Argument 0: rendering only; 1: and the WAV file written.
void BM_ThreeMinuteSong(benchmark::State& state) {
  Scratch scratch;
  const std::vector<Line> lines = song();
  const int64_t capacity = 181 * int64_t{drumrender::kSampleRate};
  Growth growth{};
  for (auto _ : state) growth = render_lines(lines, capacity, state.range(0) == 1);
  set_memory_counters(state, growth, 180 * int64_t{drumrender::kSampleRate});
  state.counters["hits"] = static_cast<double>(lines.size() - 1);
}
BENCHMARK(BM_ThreeMinuteSong)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An hour's buffer with twelve quarter-second kicks, five minutes apart: the memory
// is that of the slots they touch (and the batches), not of the hour.
void BM_HourBufferFewHits(benchmark::State& state) {
  Scratch scratch;
  std::vector<Line> lines = {{"len", 3600000, 0, 0}};
  for (int i = 0; i < 12; ++i) lines.push_back({"s_bd0", static_cast<float>(i) * 300000.0F + 1000.0F, 250, 1});
  const int64_t touched = 12 * 11025;
  Growth growth{};
  for (auto _ : state) growth = render_lines(lines, 3600 * int64_t{drumrender::kSampleRate}, false);
  set_memory_counters(state, growth, touched);
}
BENCHMARK(BM_HourBufferFewHits)->Unit(benchmark::kMillisecond);

}  // namespace
