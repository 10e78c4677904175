// Sample conversion: turns any sound file libsndfile reads into drumrender's own
// form: mono (the channels averaged), 44,100 Hz (libsamplerate's best sinc), the
// kit's gain applied, rounded to 16 bits (to nearest, ties to even, clamped; no
// dither), so the same file gives the same samples on every run.
//
// A canonical WAV file (drumrender's own 44-byte header: mono, 16-bit, 44.1 kHz)
// is read directly, with or without libsndfile, and at gain 1 keeps its values
// exactly. Resampling is split into fixed stretches of the source whose bounds fall
// where the rate ratio's phase is zero, each converted with a margin on both sides
// on worker threads: the result is the single pass's, bit for bit, whatever the
// number of threads.
//
// Limits: a sample is kept up to kMaxConvertedSamples (what the 10 s mix buffer can
// ever play) and its source read no further than that needs; kMaxSourceChannels
// channels, rates kMinSourceRate .. kMaxSourceRate. Failures leave the job's error
// set, naming the file; a drumscore built without libsndfile and libsamplerate
// converts only canonical files and says which packages to install. The two
// libraries are loaded at run time by the first file that needs them (libsndfile
// for a file that is not canonical, libsamplerate for one at another rate); when
// one cannot be loaded, those files fail naming its Debian package. Memory that runs
// out on a worker thread (std::bad_alloc) reaches convert_samples' caller once all
// threads have joined, as it would on one thread; libsndfile, which can crash when
// its own allocation fails, is called only with headroom for it (common/headroom.h),
// else the file fails with "out of memory".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drumrender {

constexpr int32_t kMaxConvertedSamples = 441000;
constexpr int kMaxSourceChannels = 64;
constexpr int kMinSourceRate = 1000;
constexpr int kMaxSourceRate = 768000;
constexpr int kMaxConvertThreads = 8;

struct SampleConversion {
  std::string path;              // the source file
  double gain;                   // applied before rounding
  std::vector<int16_t> samples;  // the result
  std::string error;             // "" on success, else a message naming path
};

// Whether this drumscore converts other formats than canonical WAV (built with
// libsndfile and libsamplerate, and both load).
bool have_sample_conversion();

// Whether path is a regular file in drumrender's canonical WAV layout.
bool is_canonical_wav(const std::string& path);

// Converts every job (in parallel); 0 when all succeeded, -1 when any failed.
int convert_samples(std::vector<SampleConversion>* jobs);

}  // namespace drumrender
