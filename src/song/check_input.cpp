#include "song/check_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/escape.h"
#include "check/score_input.h"
#include "common/read_all.h"
#include "song/input.h"

namespace drumrender {

namespace {

constexpr double kMaxPictureBpm = 1000;

// Up to kSniffBytes of fd from offset, cut after its last whole line when that
// many were read and a line feed is among them (a first line that long is judged
// by its first kSniffBytes, as render judges it, and a MIDI file has no lines).
std::string head_of(int fd, int64_t offset) {
  std::string head(kSniffBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  const size_t last_feed = head.rfind('\n');
  if (got == kSniffBytes && last_feed != std::string::npos) head.resize(last_feed + 1);
  return head;
}

// The tempo the score's beats follow: a tab's first system, a MIDI file's first tempo.
double tempo_of(const SongScore& score) {
  double bpm = 0;
  if (score.has_layout && !score.layout.systems.empty()) bpm = score.layout.systems.front().quarters;
  if (score.has_clock && !score.clock.tempo.empty() && score.clock.tempo.front().us_per_quarter > 0) {
    bpm = 60e6 / score.clock.tempo.front().us_per_quarter;
  }
  return bpm > 0 && bpm <= kMaxPictureBpm ? bpm : 0;
}

// Quarter notes in a bar of the score's first time signature (4 when it has none).
double bar_quarters_of(const SongScore& score) {
  double quarters = 0;
  if (score.has_layout && !score.layout.systems.empty()) {
    const System& first = score.layout.systems.front();
    if (first.quarters > 0) quarters = first.bar_samples / (60.0 * kSampleRate / first.quarters);
  }
  if (score.has_clock && !score.clock.meters.empty()) {
    const MidiMeter& first = score.clock.meters.front();
    if (first.beats > 0 && first.beat_power >= 0 && first.beat_power < 31) {
      quarters = 4.0 * first.beats / static_cast<double>(int64_t{1} << first.beat_power);
    }
  }
  return quarters > 0 ? quarters : 4;
}

// render's input kind for check's --input.
InputKind kind_of(CheckInputKind kind) {
  switch (kind) {
    case CheckInputKind::kScore: return InputKind::kScore;
    case CheckInputKind::kTab: return InputKind::kTab;
    case CheckInputKind::kMidi: return InputKind::kMidi;
    case CheckInputKind::kAuto: break;
  }
  return InputKind::kScore;
}

}  // namespace

int open_check_input(const std::string& path, const CheckReading& reading, CheckInput* out) {
  const bool from_stdin = path == "-";
  const std::string name = from_stdin ? "<stdin>" : path;
  // A named file that is not regular (a FIFO, a device) is the verb's to read and refuse.
  const int given = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (given < 0 || ::fstat(given, &st) != 0 || (!from_stdin && !S_ISREG(st.st_mode)) || S_ISDIR(st.st_mode)) {
    if (given >= 0 && !from_stdin) ::close(given);
    return 0;
  }
  // Standard input is kept in a file (a pipe copied, as check copies it) so that a
  // score is read from there as it goes.
  ScoreInput kept;
  std::string reason;
  if (open_score_input(given, &kept, &reason) != 0) {
    std::fprintf(stderr, "drumscore: %s: cannot read the score: %s\n", escaped(name).c_str(), reason.c_str());
    return -1;
  }
  const auto release = [given, from_stdin](ScoreInput* held) {
    close_score_input(held);
    if (!from_stdin) ::close(given);
  };
  const bool forced = reading.kind != CheckInputKind::kAuto;
  // An ambiguous text is checked as a score, so the first score line decides.
  const Detection sniffed = forced ? Detection{} : detect_input(head_of(kept.fd, kept.base), true);
  const bool as_score = forced ? reading.kind == CheckInputKind::kScore
                               : sniffed.ambiguous || sniffed.kind == InputKind::kScore;
  if (as_score) {
    if (!from_stdin || ::lseek(kept.fd, kept.base, SEEK_SET) != kept.base) {
      release(&kept);
      return 0;
    }
    auto held = std::make_shared<ScoreInput>(kept);
    out->fd = held->fd;
    out->name = name;
    out->close = [held, release] { release(held.get()); };
    return 1;
  }
  // A tab or a MIDI file: small, read whole and made into its score.
  SongInput input;
  input.st = st;
  const bool read = ::lseek(kept.fd, kept.base, SEEK_SET) == kept.base && read_all_fd(kept.fd, &input.bytes, &reason) == 0;
  release(&kept);
  if (!read) {
    std::fprintf(stderr, "drumscore: %s: cannot read the score: %s\n", escaped(name).c_str(), reason.c_str());
    return -1;
  }
  const Detection d = forced ? Detection{} : detect_input(input.bytes);
  const InputKind kind = forced ? kind_of(reading.kind) : d.ambiguous ? InputKind::kScore : d.kind;
  ConvertOptions options;
  if (reading.bpm > 0) {
    options.tab.bpm = reading.bpm;
    options.tab.bpm_given = true;
  }
  if (reading.steps_per_beat > 0) {
    options.tab.steps_per_beat = reading.steps_per_beat;
    options.tab.steps_given = true;
  }
  options.midi.channel = reading.channel;
  options.synth = reading.synth;
  auto score = std::make_shared<SongScore>();
  const Source source{name.c_str(), stderr, false, &score->said};
  if (convert_to_score(input, kind, options, source, score.get()) != 0) {
    std::fprintf(stderr, "drumscore: %s cannot be read as %s\n", escaped(name).c_str(), input_kind_phrase(kind));
    return -1;
  }
  out->fd = score->fd;
  out->name = kind == InputKind::kScore ? name : "<score of " + name + ">";
  out->bpm = tempo_of(*score);
  out->bar_quarters = bar_quarters_of(*score);
  out->said[0] = score->said.notes;
  out->said[1] = score->said.warnings;
  out->said[2] = score->said.errors;
  out->close = [score] { close_song_score(score.get()); };
  return 1;
}

int run_check_any_verb(int argc, char** argv) { return run_check_verb_with(argc, argv, open_check_input); }

}  // namespace drumrender
