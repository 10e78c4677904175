// Differential fuzz target: the bytes are a score, rendered twice in process:
// once as drumrender runs it (the engine's reader, then the WAV writer) and once
// through drumscore render's path to a descriptor (the checker, the mix buffer
// sized to the score, the song writer), with a kit of seven small samples.
// Properties: when drumrender stops on the score, render writes nothing and
// exits 2; when drumrender writes a file and every len of the score lies within
// 10 s, render exits 0 and writes the very same bytes, header and samples; a len
// past 10 s (up to --max-length) gives a longer file whose first samples are all
// of drumrender's; past --max-length, nothing.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/drums.h"
#include "driver/run.h"
#include "driver/score.h"
#include "driver/score_lengths.h"
#include "fuzz/fuzz_support.h"
#include "mix/wav_writer.h"
#include "song/song.h"

namespace {

// Bigger scores only take longer to reach the same code.
constexpr size_t kMaxScoreBytes = size_t{1} << 20;
constexpr const char* kScorePath = "score.txt";
// Songs up to a minute: longer ones only take longer to reach the same code.
constexpr double kMaxLengthSeconds = 60;
constexpr int64_t kMaxLengthSlots = static_cast<int64_t>(kMaxLengthSeconds * 44100);

// A canonical mono 16-bit 44.1 kHz file of a few loud values, different for each sample.
std::string small_sample(int seed) {
  constexpr int kValues = 6;
  uint8_t header[drumrender::kWavHeaderBytes];
  drumrender::encode_wav_header(header, kValues);
  std::string w(reinterpret_cast<const char*>(header), sizeof header);
  for (int i = 0; i < kValues; ++i) {
    const auto v = static_cast<uint16_t>((seed + 1) * 4099 * (i + 1));
    w.push_back(static_cast<char>(v & 0xFF));
    w.push_back(static_cast<char>(v >> 8));
  }
  return w;
}

// Reads everything fd holds, from its start.
std::string contents(int fd) {
  std::string bytes;
  char block[65536];
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0) std::abort();
    if (got == 0) return bytes;
    bytes.append(block, static_cast<size_t>(got));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  drumfuzz::enter_private_dir();
  // One file for each sample row of the drum table, each with its own values.
  int seed = 0;
  for (const drumrender::DrumCommand& row : drumrender::kDrumCommands) {
    if (drumrender::is_synthesized(row)) continue;
    const std::string wav = small_sample(seed++);
    drumfuzz::write_file(row.sample_file, wav.data(), wav.size());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxScoreBytes) return 0;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string score(reinterpret_cast<const char*>(data), size);

  // The lens, as the reader reads them.
  int input = drumfuzz::descriptor_of(data, size);
  const int64_t largest_len = drumrender::score_largest_len(input, nullptr);
  close(input);

  // drumrender's way.
  drumrender::reset_process_state();
  input = drumfuzz::descriptor_of(data, size);
  const int status = drumrender::read_score_from(input);
  close(input);
  std::string expected;
  if (status == drumrender::kScoreEnd) {
    drumfuzz::check(drumrender::write_wav_header("drumrender.wav") == 0, "drumrender's output opened");
    drumfuzz::check(drumrender::write_samples() == 0, "drumrender's output written");
    expected = drumfuzz::read_file("drumrender.wav");
    unlink("drumrender.wav");
  }

  // drumscore render's way.
  drumfuzz::write_file(kScorePath, data, size);
  drumrender::SongRequest request;
  request.input = std::string(kScorePath);  // moved in: a copy trips a false -Wrestrict of GCC 12
  request.kind = drumrender::InputKind::kScore;
  request.kit = ".";
  request.max_length_seconds = kMaxLengthSeconds;
  const int out = memfd_create("render", MFD_CLOEXEC);
  drumfuzz::check(out >= 0, "an output descriptor");
  const int rendered = drumrender::render_song_to_fd(request, out, sink);
  const std::string got = contents(out);
  close(out);
  unlink(kScorePath);
  drumrender::reset_process_state();

  if (drumrender::is_blank_input(score)) {
    drumfuzz::check(rendered == drumrender::kSongFailed && got.empty(), "an empty score is refused");
    return 0;
  }
  if (status != drumrender::kScoreEnd) {
    drumfuzz::check(rendered == drumrender::kSongFailed && got.empty(), "a score drumrender stops on writes nothing");
    return 0;
  }
  if (largest_len <= drumrender::kMixSlots) {
    drumfuzz::check(rendered == drumrender::kSongOk, "render writes what drumrender writes");
    drumfuzz::check(got == expected, "render's bytes are drumrender's");
  } else if (largest_len <= kMaxLengthSlots) {
    // A longer buffer: drumrender's file holds the first 10 s of the song.
    drumfuzz::check(rendered == drumrender::kSongOk, "render writes a long song");
    drumfuzz::check(got.size() >= expected.size() && got.compare(44, expected.size() - 44, expected, 44) == 0,
                    "the first 10 s of a long render are drumrender's");
  } else {
    drumfuzz::check(rendered == drumrender::kSongFailed && got.empty(), "a song past --max-length writes nothing");
  }
  return 0;
}
