#include "synth/voice_levels.h"

#include <cmath>

#include "common/convert.h"
#include "mix/mix.h"

namespace drumrender {

namespace {

constexpr double kFullScale = 32000;                 // volume 1.0 before shaping
constexpr double kTwoOverPi = 0.6366197723675814;    // 2/pi
constexpr double kToneDrive = 5;                     // A's final factor
constexpr double kSamplesPerSecond = kSampleRate;    // 44100, exact as a double

constexpr double kKickPhaseStep = 314.1592653589793;  // 100*pi: a 50 Hz sine
constexpr double kKickShape = 3.183098861837907;      // 10/pi
constexpr double kKickHalvings = 24;                  // envelope halves 24 times per hit

constexpr double kSnarePhaseStep = 753.9822368615503;  // 240*pi: a 120 Hz sine
constexpr double kSnareJitter = 5;                     // phase jitter, in samples
constexpr double kSnareNoiseLevel = 0.4;
constexpr double kSnareShape = 6.366197723675814;      // 20/pi
constexpr double kSnareHalvings = 18;

constexpr double kStageInput = 0.2;  // both tones' arc-tangent input scale
constexpr double kSnareInput = 0.05;

constexpr double kFastHalvings = 24;
constexpr double kSlowHalvings = 2.4;
constexpr double kDecayShare = 0.9;  // the open hi-hat's decay covers nine tenths

}  // namespace

double tone_amplitude(double v) { return ((v * kFullScale) * kTwoOverPi) * kToneDrive; }

double kick_level(int64_t i, int32_t count, double amplitude) { return kick_wave(i, count) * amplitude; }

double kick_wave(int64_t i, int32_t count) {
  const double t = static_cast<double>(i);
  const double phi = (t * kKickPhaseStep) / kSamplesPerSecond;
  const double s = std::atan(std::sin(phi) * kStageInput);
  const double g = std::pow(0.5, (t * kKickHalvings) / static_cast<double>(count));
  return std::atan(g * ((kKickShape * s) * kStageInput));
}

double snare_level(int64_t i, int32_t count, double amplitude, double n) {
  return snare_level_with_gain(i, amplitude, n, snare_gain(i, count));
}

double snare_gain(int64_t i, int32_t count) {
  return std::pow(0.5, (static_cast<double>(i) * kSnareHalvings) / static_cast<double>(count));
}

double snare_level_with_gain(int64_t i, double amplitude, double n, double g) {
  const double t = static_cast<double>(i);
  const double phi = ((t + kSnareJitter * n) * kSnarePhaseStep) / kSamplesPerSecond;
  const double tone = std::atan((std::sin(phi) + kSnareNoiseLevel * n) * kSnareInput);
  const double y = std::atan(g * ((kSnareShape * tone) * kStageInput));
  return y * amplitude;
}

double fast_decay_gain(int64_t i, int32_t count) {
  return std::pow(0.5, (static_cast<double>(i) * kFastHalvings) / static_cast<double>(count));
}

double slow_decay_gain(int64_t i, int32_t count) {
  return std::pow(0.5, (static_cast<double>(i) * kSlowHalvings) / static_cast<double>(count));
}

double release_start_gain(int32_t count) {
  const double c = static_cast<double>(count);
  return std::pow(0.5, (((static_cast<double>(int64_t{count} - 1) * kDecayShare) * kSlowHalvings) / c));
}

// Integer rules: comparing i with count * 0.9 in floating point would lose a decay
// sample whenever count is a multiple of 10. 64 bits keep 9 * count from overflowing.
int64_t open_hat_decay_last(int32_t count) { return (int64_t{9} * count) / 10; }

int64_t open_hat_release_length(int32_t count) { return (int64_t{count} + 9) / 10; }

}  // namespace drumrender
