#include "kit/kit.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/escape.h"
#include "common/convert.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"
#include "synth/noise.h"
#include "synth/voices.h"

namespace drumrender {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRate = kSampleRate;

// Lengths of the generated sounds in samples at 44.1 kHz (the synthesized ones
// take theirs from the drum table).
constexpr int32_t kRideSamples = 79380;       // 1.8 s
constexpr int32_t kCrashSamples = 110250;     // 2.5 s
constexpr int32_t kTambSamples = 9702;        // 220 ms
static_assert(kCrashSamples == kKitMaxSamples, "the crash is the longest sound");

// Peaks the generated sounds are normalised to. They leave headroom so that a few
// overlapping hits at modest volumes do not wrap in the mix.
constexpr double kRidePeak = 15000.0;
constexpr double kCrashPeak = 22000.0;
constexpr double kTambPeak = 14000.0;

// Generated sounds end with a linear fade this long, so the last sample is silence.
constexpr int32_t kFadeSamples = 882;  // 20 ms

// Square oscillators at inharmonic frequencies: summed and high-passed they give the
// dense, clangorous spectrum of a cymbal (the six-oscillator trick of analogue drum
// machines). Each cymbal scales the set to its own size.
constexpr int kMetalVoices = 6;
constexpr double kMetalHz[kMetalVoices] = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};

// The ride's bell: a pitched ping from a few inharmonic partials.
constexpr int kBellPartials = 4;
constexpr double kBellHz[kBellPartials] = {620.0, 1480.0, 2340.0, 3520.0};
constexpr double kBellLevel[kBellPartials] = {0.5, 1.0, 0.7, 0.4};

// The tambourine: a first strike and three rattles of the jingles, each a burst of
// bright noise over the ring of the metal discs.
constexpr int kJingleBursts = 4;
constexpr double kBurstSeconds[kJingleBursts] = {0.0, 0.018, 0.041, 0.072};
constexpr double kBurstLevel[kJingleBursts] = {1.0, 0.6, 0.4, 0.25};
constexpr int kJinglePartials = 4;
constexpr double kJingleHz[kJinglePartials] = {5400.0, 7900.0, 10600.0, 12800.0};

// Work buffer of the generators, before normalisation.
double g_work[kKitMaxSamples];

// One-pole high-pass filter state.
struct HighPass {
  double a;       // feedback coefficient, RC / (RC + dt)
  double last_x;  // previous input
  double last_y;  // previous output
};

HighPass high_pass_at(double cutoff_hz) {
  const double rc = 1.0 / (kTwoPi * cutoff_hz);
  const double dt = 1.0 / kRate;
  return HighPass{rc / (rc + dt), 0.0, 0.0};
}

// Filters one sample.
double high_pass(HighPass& f, double x) {
  f.last_y = f.a * (f.last_y + x - f.last_x);
  f.last_x = x;
  return f.last_y;
}

// Square oscillator bank state: one phase per voice, in cycles (0 .. 1).
struct Metal {
  double phase[kMetalVoices];
  double step[kMetalVoices];
};

Metal metal_at(double scale) {
  Metal m{};
  for (int k = 0; k < kMetalVoices; ++k) m.step[k] = kMetalHz[k] * scale / kRate;
  return m;
}

// The next sample of the bank, in -1 .. 1.
double metal_next(Metal& m) {
  double sum = 0.0;
  for (int k = 0; k < kMetalVoices; ++k) {
    sum += m.phase[k] < 0.5 ? 1.0 : -1.0;
    m.phase[k] += m.step[k];
    if (m.phase[k] >= 1.0) m.phase[k] -= 1.0;
  }
  return sum / kMetalVoices;
}

// The mix buffer and the noise as at process start, so a sound never depends on
// what was made before it.
void fresh_start() {
  mix_reset();
  noise_reset();
}

int32_t copy_mix(int16_t* dst, int32_t count) {
  std::memcpy(dst, mix_buffer, sizeof(int16_t) * static_cast<size_t>(count));
  return count;
}

// Fades the tail of g_work[0 .. count - 1], scales its largest magnitude to peak
// and stores it in dst. Returns count.
int32_t finish(int16_t* dst, int32_t count, double peak) {
  for (int32_t i = 0; i < kFadeSamples && i < count; ++i) {
    g_work[count - 1 - i] *= static_cast<double>(i) / kFadeSamples;
  }
  double largest = 0.0;
  for (int32_t i = 0; i < count; ++i) largest = std::fmax(largest, std::fabs(g_work[i]));
  const double scale = largest > 0.0 ? peak / largest : 0.0;
  for (int32_t i = 0; i < count; ++i) {
    dst[i] = low16(to_int32_saturating(g_work[i] * scale));  // |value| <= peak < 32767
  }
  return count;
}

// The generator of a drum that has no synthesized voice.
constexpr KitGenerator own_generator(Drum drum) {
  switch (drum) {
    case Drum::kRide: return make_ride;
    case Drum::kCrash: return make_crash;
    case Drum::kTambourine: return make_tambourine;
    default: return nullptr;
  }
}

// One sound for each sample row of the drum table, in its order: the drum's
// synthesized voice where it has one, else its generator.
constexpr std::array<KitSound, kKitSounds> kit_sound_list() {
  std::array<KitSound, kKitSounds> sounds{};
  size_t n = 0;
  for (const DrumCommand& row : kDrumCommands) {
    if (is_synthesized(row) || n == sounds.size()) continue;
    sounds[n++] = {row.sample_file, synthesized_command(row.drum), own_generator(row.drum)};
  }
  return sounds;
}

// One sound for every sample row, and every synthesized one fits the buffer it is
// rendered in. (Written over the rows: a constant test of an address against
// nullptr is refused in the sanitizer build.)
constexpr bool sounds_are_complete() {
  int sample_rows = 0;
  for (const DrumCommand& row : kDrumCommands) {
    if (!is_synthesized(row)) {
      ++sample_rows;
    } else if (row.kit_samples <= 0 || row.kit_samples > kKitMaxSamples) {
      return false;
    }
  }
  return sample_rows == kKitSounds;
}
static_assert(sounds_are_complete());

}  // namespace

const std::array<KitSound, kKitSounds> kit_sounds = kit_sound_list();

int32_t make_kit_sound(const KitSound& sound, int16_t* dst) {
  if (sound.voice == nullptr) return sound.generate(dst);
  // A drum of the engine's own, rendered alone from a fresh mix and noise state.
  fresh_start();
  synth_hit(sound.voice->voice, 0, sound.voice->kit_samples, sound.voice->volume);
  return copy_mix(dst, sound.voice->kit_samples);
}

// Ride: a stick tick, a bell ping, and a long wash of high-passed metal and noise.
int32_t make_ride(int16_t* dst) {
  fresh_start();
  constexpr double kWashSeconds = 0.6;   // decay time constants
  constexpr double kBellSeconds = 0.35;
  constexpr double kTickSeconds = 0.004;
  Metal metal = metal_at(1.7);
  HighPass wash1 = high_pass_at(4000.0);
  HighPass wash2 = high_pass_at(4000.0);
  HighPass tick = high_pass_at(2500.0);
  for (int32_t i = 0; i < kRideSamples; ++i) {
    const double t = i / kRate;
    const double n = noise_value();
    const double wash = high_pass(wash2, high_pass(wash1, 0.6 * metal_next(metal) + 0.4 * n));
    double bell = 0.0;
    for (int k = 0; k < kBellPartials; ++k) bell += kBellLevel[k] * std::sin(kTwoPi * kBellHz[k] * t);
    g_work[i] = 0.9 * wash * std::exp(-t / kWashSeconds) +
                0.12 * bell * std::exp(-t / kBellSeconds) +
                0.5 * high_pass(tick, n) * std::exp(-t / kTickSeconds);
  }
  return finish(dst, kRideSamples, kRidePeak);
}

// Crash: a bright burst of noise and metal with a long tail, over a darker body that
// dies away sooner.
int32_t make_crash(int16_t* dst) {
  fresh_start();
  constexpr double kTailSeconds = 0.75;
  constexpr double kBodySeconds = 0.35;
  constexpr double kAttackSeconds = 0.002;
  Metal metal = metal_at(2.3);
  HighPass bright1 = high_pass_at(3000.0);
  HighPass bright2 = high_pass_at(3000.0);
  HighPass body = high_pass_at(900.0);
  for (int32_t i = 0; i < kCrashSamples; ++i) {
    const double t = i / kRate;
    const double n = noise_value();
    const double src = 0.7 * n + 0.5 * metal_next(metal);
    const double bright = high_pass(bright2, high_pass(bright1, src));
    const double attack = std::fmin(1.0, t / kAttackSeconds);
    g_work[i] = attack * (bright * std::exp(-t / kTailSeconds) +
                          high_pass(body, src) * std::exp(-t / kBodySeconds));
  }
  return finish(dst, kCrashSamples, kCrashPeak);
}

// Tambourine: a strike and three weaker rattles, each a short burst of high-passed
// noise over the ring of the jingles.
int32_t make_tambourine(int16_t* dst) {
  fresh_start();
  constexpr double kBurstDecaySeconds = 0.012;
  constexpr double kRingDecaySeconds = 0.035;
  HighPass hiss1 = high_pass_at(6000.0);
  HighPass hiss2 = high_pass_at(6000.0);
  for (int32_t i = 0; i < kTambSamples; ++i) {
    const double t = i / kRate;
    const double hiss = high_pass(hiss2, high_pass(hiss1, noise_value()));
    double ring = 0.0;
    for (int k = 0; k < kJinglePartials; ++k) ring += std::sin(kTwoPi * kJingleHz[k] * t);
    double env_hiss = 0.0;
    double env_ring = 0.0;
    for (int b = 0; b < kJingleBursts; ++b) {
      const double since = t - kBurstSeconds[b];
      if (since < 0.0) continue;
      env_hiss += kBurstLevel[b] * std::exp(-since / kBurstDecaySeconds);
      env_ring += kBurstLevel[b] * std::exp(-since / kRingDecaySeconds);
    }
    g_work[i] = hiss * env_hiss + 0.08 * ring * env_ring;
  }
  return finish(dst, kTambSamples, kTambPeak);
}

int write_wav_file(const char* path, const int16_t* samples, int32_t count) {
  uint8_t header[kWavHeaderBytes];
  encode_wav_header(header, count);
  // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking the open;
  // one with a reader, a device or anything else that is not a regular file is
  // refused before a byte is written.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  bool ok = write_all(fd, header, sizeof header) == 0 &&
            write_values(fd, samples, count) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) return 0;
  // A half-written file would load as a broken sample; better none at all.
  ::unlink(path);
  errno = saved;
  return -1;
}

namespace {

// What lies at a kit file's path, compared with the bytes drumkit would write.
enum class Existing { kNone, kSame, kDifferent, kUnreadable };

constexpr size_t kCompareBlock = 65536;

// Compares the regular file at path with expected[0 .. size - 1]. Anything that is
// not a regular file counts as kNone: writing it reports what is wrong. kUnreadable
// leaves errno set.
Existing compare_existing(const char* path, const uint8_t* expected, size_t size) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return Existing::kNone;
  if (static_cast<uint64_t>(st.st_size) != size) return Existing::kDifferent;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Existing::kUnreadable;
  static uint8_t block[kCompareBlock];
  Existing result = Existing::kSame;
  size_t done = 0;
  // Reading goes on to the end of the file, so one that grew since the stat still
  // counts as different.
  while (result == Existing::kSame) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      result = Existing::kUnreadable;
    } else if (got == 0) {
      if (done != size) result = Existing::kDifferent;
      break;
    } else if (static_cast<size_t>(got) > size - done ||
               std::memcmp(block, expected + done, static_cast<size_t>(got)) != 0) {
      result = Existing::kDifferent;
    } else {
      done += static_cast<size_t>(got);
    }
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// The bytes of the WAV file write_wav_file makes from samples[0 .. count - 1].
size_t encode_wav_file(uint8_t* dst, const int16_t* samples, int32_t count) {
  encode_wav_header(dst, count);
  for (int32_t i = 0; i < count; ++i) {
    write_le(dst + kWavHeaderBytes + 2 * static_cast<size_t>(i), static_cast<uint16_t>(samples[i]), 2);
  }
  return kWavHeaderBytes + 2 * static_cast<size_t>(count);
}

}  // namespace

static_assert(kKitMaxFileBytes == kWavHeaderBytes + 2 * static_cast<size_t>(kKitMaxSamples));

size_t make_kit_file(int index, uint8_t* dst) {
  static int16_t samples[kKitMaxSamples];
  const int32_t count = make_kit_sound(kit_sounds[index], samples);
  return encode_wav_file(dst, samples, count);
}

int write_kit(const char* dir, bool force) {
  static int16_t samples[kKitMaxSamples];
  static uint8_t file_bytes[kWavHeaderBytes + 2 * kKitMaxSamples];
  // One level only: a mistyped parent should fail rather than grow a tree of folders.
  if (::mkdir(dir, 0777) != 0 && errno != EEXIST) {
    const char* reason = std::strerror(errno);
    say("Error: cannot create %s (%s).\n", escaped(dir).c_str(), reason);
    return kDrumkitCannotWrite;
  }
  const size_t dir_len = std::strlen(dir);
  const bool has_slash = dir_len > 0 && dir[dir_len - 1] == '/';
  int status = 0;
  for (const KitSound& sound : kit_sounds) {
    const std::string path = std::string(dir) + (has_slash ? "" : "/") + sound.file;
    // Names are shown escaped: a line feed or an ESC in one cannot forge a line or
    // reach the terminal.
    const std::string shown = escaped(path);
    // Opening a FIFO for writing would wait for a reader for ever, and a device
    // would take the kit's bytes: whatever is not a regular file is left alone.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      say("Error: %s is not a regular file; kept it.\n", shown.c_str());
      status = kDrumkitKept;
      continue;
    }
    const int32_t count = make_kit_sound(sound, samples);
    if (!force) {
      const size_t size = encode_wav_file(file_bytes, samples, count);
      const Existing existing = compare_existing(path.c_str(), file_bytes, size);
      if (existing == Existing::kSame) {
        say("unchanged %s\n", shown.c_str());
        continue;
      }
      if (existing == Existing::kDifferent) {
        say("Error: %s differs from drumkit's file; kept it (-f overwrites it).\n", shown.c_str());
        status = kDrumkitKept;
        continue;
      }
      if (existing == Existing::kUnreadable) {
        say("Error: cannot read %s (%s).\n", shown.c_str(), std::strerror(errno));
        return kDrumkitCannotWrite;
      }
    }
    if (write_wav_file(path.c_str(), samples, count) != 0) {
      say("Error: cannot write %s (%s).\n", shown.c_str(), std::strerror(errno));
      return kDrumkitCannotWrite;
    }
    say("wrote %s\n", shown.c_str());
  }
  return status;
}

namespace {

constexpr const char* kHelp =
    "Writes the seven sample files that drumrender's sample commands play (kick.wav,\n"
    "chh.wav, sd.wav, ohh.wav, ride.wav, crash.wav, tamb.wav) into <directory>,\n"
    "which is created if it does not exist. A file already there with other bytes is\n"
    "kept, and the exit status is 1.\n"
    "\n"
    "  -f, --force  replace the files that differ from the kit's\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 written, 1 a file was kept, 255 wrong command line, 253 the folder\n"
    "or a file could not be made, read or written.\n";

void print_usage(const char* self) { say("Usage: %s [-f|--force] <directory>\n", self); }

}  // namespace

int run_drumkit(int argc, char** argv) {
  const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "drumkit";
  static const option kLongOptions[] = {
      {"force", no_argument, nullptr, 'f'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  bool force = false;
  bool help = false;
  bool wrong = false;
  optind = 0;   // getopt starts afresh on every call
  opterr = 0;   // an unknown option gets drumkit's usage line, not getopt's message
  int c = 0;
  while ((c = getopt_long(argc, argv, "fh", kLongOptions, nullptr)) != -1) {
    if (c == 'f') {
      force = true;
    } else if (c == 'h') {
      help = true;
    } else {
      wrong = true;
    }
  }
  if (help && !wrong) {
    print_usage(self);
    say("%s", kHelp);
    return kDrumkitOk;
  }
  // An unknown option is not taken as a folder to create, and neither is a lone
  // "-"; a folder of such a name can be given as "./-name".
  if (wrong || argc - optind != 1 || argv[optind][0] == '-') {
    print_usage(self);
    return kDrumkitUsage;
  }
  return write_kit(argv[optind], force);
}

}  // namespace drumrender
