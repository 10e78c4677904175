#include "kits/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/headroom.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"

#if defined(DRUMRENDER_HAVE_SNDFILE) && defined(DRUMRENDER_HAVE_SAMPLERATE)
#define DRUMRENDER_CONVERTS 1
#include "kits/samplerate_lib.h"
#include "kits/sndfile_lib.h"
#endif

namespace drumrender {

static_assert(kMaxConvertedSamples == kMixSlots, "a sample longer than the mix buffer is never heard past it");

namespace {

constexpr double kFullScale = 32768.0;  // libsndfile's floats are values / 32768 for 16-bit sources

// Opens path for reading if it is a regular file; -1 with errno set otherwise.
// O_NONBLOCK: a FIFO must not wait for a writer.
int open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool read_exact(int fd, void* out, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = ::read(fd, p, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

int16_t round_sample(double v) {
  if (!(v == v)) return 0;
  const double r = std::nearbyint(v);
  if (r >= 32767.0) return 32767;
  if (r <= -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

// A canonical file's values, scaled by gain; false when it is not canonical.
bool read_canonical(const std::string& path, double gain, std::vector<int16_t>* out) {
  const int fd = open_regular(path);
  if (fd < 0) return false;
  struct stat st {};
  uint8_t header[kWavHeaderBytes];
  uint8_t expected[kWavHeaderBytes];
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= kWavHeaderBytes && (st.st_size - kWavHeaderBytes) % 2 == 0 &&
            (st.st_size - kWavHeaderBytes) / 2 <= INT32_MAX && read_exact(fd, header, sizeof header);
  int64_t count = ok ? (st.st_size - kWavHeaderBytes) / 2 : 0;
  if (ok) {
    encode_wav_header(expected, static_cast<int32_t>(count));
    ok = std::memcmp(header, expected, sizeof header) == 0;
  }
  if (ok && out != nullptr) {
    count = std::min<int64_t>(count, kMaxConvertedSamples);
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * 2);
    ok = read_exact(fd, bytes.data(), bytes.size());
    out->resize(static_cast<size_t>(count));
    for (int64_t i = 0; ok && i < count; ++i) {
      const auto value = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
      (*out)[static_cast<size_t>(i)] = gain == 1.0 ? value : round_sample(value * gain);
    }
  }
  ::close(fd);
  return ok;
}

#ifdef DRUMRENDER_CONVERTS

constexpr int64_t kStretchFrames = 65536;  // a stretch of the source per task (rounded to the ratio's period)
constexpr int64_t kMarginFrames = 4096;    // beyond the longest sinc filter at the largest rate ratio
constexpr int64_t kMaxStretchPeriod = 8192;  // rate ratios with a longer period are converted in one piece
constexpr int64_t kReadFrames = 4096;
constexpr size_t kSndfileBytes = size_t{1} << 20;   // a tenth of it is what libsndfile takes

// One source decoded to mono at its own rate.
struct Decoded {
  std::vector<float> mono;
  int rate = 0;
};

// Whether libsndfile found the sound's data chunk (WAV "data", AIFF "SSND") longer
// than what the file holds: it then reads what is there without a word, so a cut
// file would pass for a short sound. Its header log says "data : N (should be M)",
// indented where the chunk lies inside another (AIFF's SSND inside its FORM).
bool cut_short(const SndfileLib& sf, SNDFILE* file) {
  char log[8192] = {};
  sf.sf_command(file, SFC_GET_LOG_INFO, log, sizeof log - 1);
  for (const char* line = log; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    std::string text(line, end == nullptr ? std::strlen(line) : static_cast<size_t>(end - line));
    text.erase(0, text.find_first_not_of(" \t"));
    if ((text.rfind("data :", 0) == 0 || text.rfind("SSND :", 0) == 0) && text.find("(should be ") != std::string::npos) {
      const long long claimed = std::atoll(text.c_str() + 6);
      const long long held = std::atoll(text.c_str() + text.find("(should be ") + 11);
      if (claimed > held + 1) return true;  // one pad byte is not a cut
    }
    line = end == nullptr ? nullptr : end + 1;
  }
  return false;
}

// Decodes job->path into mono floats; false with job->error set.
bool decode(SampleConversion* job, Decoded* decoded) {
  const int fd = open_regular(job->path);
  if (fd < 0) {
    job->error = job->path + ": cannot open (" + std::strerror(errno) + ")";
    return false;
  }
  std::string missing;
  const SndfileLib* lib = sndfile_lib(&missing);
  if (lib == nullptr) {
    ::close(fd);
    job->error = job->path + ": cannot read it: " + missing;
    return false;
  }
  const SndfileLib& sf = *lib;
  // libsndfile can crash when an allocation of its own fails: the little it takes
  // to open and read a file (its state, a FLAC decoder's frames) is asked for first.
  if (!have_headroom(kSndfileBytes)) {
    ::close(fd);
    job->error = job->path + ": cannot read it: out of memory";
    return false;
  }
  SF_INFO info{};
  SNDFILE* file = sf.sf_open_fd(fd, SFM_READ, &info, /*close_desc=*/1);
  if (file == nullptr) {
    job->error = job->path + ": not a sound file libsndfile reads (" + sf.sf_strerror(nullptr) + ")";
    return false;
  }
  if (cut_short(sf, file)) {
    job->error = job->path + ": the sound ends early (the file is cut short of its data chunk)";
    sf.sf_close(file);
    return false;
  }
  if (info.channels < 1 || info.channels > kMaxSourceChannels || info.samplerate < kMinSourceRate ||
      info.samplerate > kMaxSourceRate) {
    job->error = job->path + ": " + std::to_string(info.channels) + " channels at " +
                 std::to_string(info.samplerate) + " Hz is beyond what a kit sample may be";
    sf.sf_close(file);
    return false;
  }
  // Nothing past the mix buffer's length is ever heard: read what makes that much.
  const int64_t wanted = static_cast<int64_t>(kMaxConvertedSamples) * info.samplerate / kSampleRate + kMarginFrames;
  const int64_t claimed = info.frames;
  const auto channels = static_cast<size_t>(info.channels);
  std::vector<float> block(static_cast<size_t>(kReadFrames) * channels);
  decoded->rate = info.samplerate;
  decoded->mono.clear();
  int64_t taken = 0;
  while (taken < wanted) {
    const sf_count_t got = sf.sf_readf_float(file, block.data(), std::min(kReadFrames, wanted - taken));
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0.0f;
      for (size_t c = 0; c < channels; ++c) sum += block[static_cast<size_t>(i) * channels + c];
      decoded->mono.push_back(sum / static_cast<float>(channels));
    }
    taken += got;
  }
  const int failed = sf.sf_error(file);
  const std::string why = failed != 0 ? sf.sf_strerror(file) : "";
  sf.sf_close(file);
  if (failed != 0 || (taken < wanted && taken < claimed)) {
    job->error = job->path + ": the sound ends early (" + (failed != 0 ? why : "the file is cut short") + ")";
    return false;
  }
  return true;
}

// One stretch of one source: converted alone, its margins dropped.
struct Stretch {
  int job;
  int64_t first;   // the stretch's first source frame
  int64_t end;     // one past its last
  bool last;       // the source's last stretch: its output runs to the end
  std::vector<float> out;  // output frames from (first * ratio) on
};

int64_t gcd(int64_t a, int64_t b) { return b == 0 ? a : gcd(b, a % b); }

void convert_stretch(const SamplerateLib& src, const Decoded& decoded, Stretch* stretch, std::string* error) {
  const int64_t n = static_cast<int64_t>(decoded.mono.size());
  const int64_t g = gcd(kSampleRate, decoded.rate);
  const int64_t p = kSampleRate / g;
  const int64_t q = decoded.rate / g;
  const int64_t margin = q > kMaxStretchPeriod ? 0 : (kMarginFrames + q - 1) / q * q;
  const int64_t from = std::max<int64_t>(0, stretch->first - margin);
  const int64_t to = stretch->last ? n : std::min(n, stretch->end + margin);
  std::vector<float> out(static_cast<size_t>((to - from) * p / q + 64));
  SRC_DATA data{};
  data.data_in = decoded.mono.data() + from;
  data.input_frames = static_cast<long>(to - from);
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = static_cast<double>(kSampleRate) / decoded.rate;
  data.end_of_input = 1;
  const int failed = src.src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
  if (failed != 0) {
    *error = src.src_strerror(failed);
    return;
  }
  // from, first and end are multiples of q, so these output indexes are whole.
  const int64_t skip = (stretch->first - from) * p / q;
  const int64_t keep = stretch->last ? data.output_frames_gen - skip : (stretch->end - stretch->first) * p / q;
  const int64_t available = std::max<int64_t>(0, data.output_frames_gen - skip);
  stretch->out.assign(out.begin() + skip, out.begin() + skip + std::min(keep, available));
}

// Runs work(i) for i in 0 .. count - 1 on up to kMaxConvertThreads threads. Memory
// that runs out in a work item (std::bad_alloc) must not end the process from a
// thread: the first such failure stops the handing out of items, and once every
// thread has joined it is thrown again here, for the verb's edge to report.
template <typename Work>
void run_parallel(size_t count, const Work& work) {
  std::atomic<size_t> next{0};
  std::mutex failed_lock;
  std::exception_ptr failed;
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failed_lock);
        if (!failed) failed = std::current_exception();
        next = count;
      }
    }
  };
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({count, cores, static_cast<size_t>(kMaxConvertThreads)});
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::exception&) {
      break;  // no thread (or no memory for one): the ones there share the work
    }
  }
  worker();
  for (std::thread& thread : pool) thread.join();
  if (failed) std::rethrow_exception(failed);
}

#endif

}  // namespace

bool is_canonical_wav(const std::string& path) { return read_canonical(path, 1.0, nullptr); }

#ifdef DRUMRENDER_CONVERTS

bool have_sample_conversion() {
  std::string ignored;
  return sndfile_lib(&ignored) != nullptr && samplerate_lib(&ignored) != nullptr;
}

int convert_samples(std::vector<SampleConversion>* jobs) {
  std::vector<Decoded> decoded(jobs->size());
  std::vector<char> direct(jobs->size(), 0);
  run_parallel(jobs->size(), [&](size_t i) {
    SampleConversion& job = (*jobs)[i];
    job.error.clear();
    if (read_canonical(job.path, job.gain, &job.samples)) {
      direct[i] = 1;
    } else {
      decode(&job, &decoded[i]);
    }
  });
  std::vector<Stretch> stretches;
  for (size_t i = 0; i < jobs->size(); ++i) {
    if (direct[i] || !(*jobs)[i].error.empty()) continue;
    const int64_t n = static_cast<int64_t>(decoded[i].mono.size());
    if (decoded[i].rate == kSampleRate || n == 0) continue;  // nothing to resample
    const int64_t q = decoded[i].rate / gcd(kSampleRate, decoded[i].rate);
    const int64_t step = q > kMaxStretchPeriod ? n : (kStretchFrames + q - 1) / q * q;
    for (int64_t first = 0; first < n; first += step) {
      const int64_t end = std::min(n, first + step);
      stretches.push_back(Stretch{static_cast<int>(i), first, end, end == n, {}});
    }
  }
  std::vector<std::string> errors(stretches.size());
  std::string missing;
  const SamplerateLib* src = stretches.empty() ? nullptr : samplerate_lib(&missing);
  if (src != nullptr) {
    run_parallel(stretches.size(), [&](size_t s) {
      convert_stretch(*src, decoded[static_cast<size_t>(stretches[s].job)], &stretches[s], &errors[s]);
    });
  }
  for (size_t s = 0; s < stretches.size(); ++s) {
    SampleConversion& job = (*jobs)[static_cast<size_t>(stretches[s].job)];
    if (!job.error.empty()) continue;
    if (src == nullptr) {
      job.error = job.path + ": cannot resample it: " + missing;
    } else if (!errors[s].empty()) {
      job.error = job.path + ": cannot resample (" + errors[s] + ")";
    }
  }
  int status = 0;
  for (size_t i = 0; i < jobs->size(); ++i) {
    SampleConversion& job = (*jobs)[i];
    if (direct[i]) continue;
    if (!job.error.empty()) {
      status = -1;
      continue;
    }
    std::vector<float> whole;
    if (decoded[i].rate == kSampleRate) {
      whole.swap(decoded[i].mono);
    } else {
      for (const Stretch& stretch : stretches) {  // in source order
        if (stretch.job == static_cast<int>(i)) whole.insert(whole.end(), stretch.out.begin(), stretch.out.end());
      }
    }
    const size_t count = std::min(whole.size(), static_cast<size_t>(kMaxConvertedSamples));
    job.samples.resize(count);
    for (size_t k = 0; k < count; ++k) job.samples[k] = round_sample(static_cast<double>(whole[k]) * kFullScale * job.gain);
  }
  return status;
}

#else

bool have_sample_conversion() { return false; }

int convert_samples(std::vector<SampleConversion>* jobs) {
  int status = 0;
  for (SampleConversion& job : *jobs) {
    job.error.clear();
    if (!read_canonical(job.path, job.gain, &job.samples)) {
      job.error = job.path + ": this drumscore was built without libsndfile and libsamplerate and reads only "
                             "16-bit mono 44.1 kHz WAV files (install libsndfile1-dev and libsamplerate0-dev, "
                             "then rebuild)";
      status = -1;
    }
  }
  return status;
}

#endif

}  // namespace drumrender
