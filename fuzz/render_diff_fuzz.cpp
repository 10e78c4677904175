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

#include "driver/run.h"
#include "driver/score.h"
#include "driver/score_lengths.h"
#include "fuzz/fuzz_support.h"
#include "song/song.h"

namespace {

// Bigger scores only take longer to reach the same code.
constexpr size_t kMaxScoreBytes = size_t{1} << 20;
constexpr const char* kScorePath = "score.txt";
// Songs up to a minute: longer ones only take longer to reach the same code.
constexpr double kMaxLengthSeconds = 60;
constexpr int64_t kMaxLengthSlots = static_cast<int64_t>(kMaxLengthSeconds * 44100);

const char* const kSamples[] = {"kick.wav", "chh.wav", "sd.wav", "ohh.wav", "ride.wav", "crash.wav", "tamb.wav"};

// A canonical mono 16-bit 44.1 kHz file of a few loud values, different for each sample.
std::string small_sample(int seed) {
  std::string values;
  for (int i = 0; i < 6; ++i) {
    const auto v = static_cast<uint16_t>((seed + 1) * 4099 * (i + 1));
    values.push_back(static_cast<char>(v & 0xFF));
    values.push_back(static_cast<char>(v >> 8));
  }
  auto le = [](std::string& s, uint32_t v, int width) {
    for (int b = 0; b < width; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  std::string w = "RIFF";
  le(w, static_cast<uint32_t>(values.size()) + 36, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);
  le(w, 1, 2);
  le(w, 44100, 4);
  le(w, 88200, 4);
  le(w, 2, 2);
  le(w, 16, 2);
  w += "data";
  le(w, static_cast<uint32_t>(values.size()), 4);
  return w + values;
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
  for (int i = 0; i < 7; ++i) {
    const std::string wav = small_sample(i);
    drumfuzz::write_file(kSamples[i], wav.data(), wav.size());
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
