// STAND-IN, replaced when the song room lands (see song.h): a minimal render to a
// descriptor for play, on the checker (which renders exactly as drumrender does),
// the import readers and the kit resolver.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "check/check.h"
#include "common/read_all.h"
#include "import/groove.h"
#include "import/midi.h"
#include "import/tab.h"
#include "kits/resolve.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"
#include "song/song.h"

namespace drumrender {

namespace {

constexpr int kSongOk = 0;
constexpr int kSongWarnings = 1;
// Shared by the failures in render_song_to_fd: an unreadable input, a failed conversion, a kit
// that cannot be had, a score with errors and a failed write.
constexpr int kSongErrors = 2;

// kOptSection stands for --from, --to and --max-length together, since the three get the same
// answer.
enum SongOption { kOptKit = 1, kOptMap, kOptInput, kOptBpm, kOptSteps, kOptSynth, kOptChannel, kOptSection, kOptStrict };

// A whole number option's value in [low, high].
bool read_whole(const char* text, int low, int high, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // strtol stops at the first character that is no digit, so "4.0" and "4x" are refused by *end,
  // and a number too long for a long by errno. The range is tested on the long, before the cast to
  // int could cut it.
  if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
  *value = static_cast<int>(v);
  return true;
}

int usage(std::FILE* err, const char* verb, const std::string& what) {
  std::fprintf(err, "drumscore %s: %s\nTry 'drumscore %s --help'.\n", verb, what.c_str(), verb);
  return -1;
}

// Turns a tab or MIDI file into score text; 0, or -1 with its message on err.
int convert_to_score(const SongRequest& request, const std::string& kind, const Source& source,
                     const std::string& bytes, std::string* score) {
  // Both readers fill the same Groove, so the score text is written in one way whatever the input
  // was.
  Groove groove;
  if (kind == "midi") {
    MidiOptions options;
    // A channel of 0 means none was given, which is unambiguous because --channel starts at 1; the
    // reader's own default then stays. The tempo and the steps below work the same way.
    if (request.channel != 0) options.channel = request.channel;
    if (!midi_supported()) {
      report(source, 0, "error", "this drumscore was built without MIDI support (libsmf)");
      return -1;
    }
    if (read_midi(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), options, source, &groove) != 0) {
      return -1;
    }
  } else {
    TabOptions options;
    if (request.bpm != 0) {
      options.bpm = request.bpm;
      options.bpm_given = true;
    }
    if (request.steps_per_beat != 0) options.steps_per_beat = request.steps_per_beat;
    if (parse_tab(bytes.data(), bytes.size(), options, source, &groove) != 0) return -1;
  }
  char* text = nullptr;
  size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  const bool written = stream != nullptr && write_score(groove, request.synth, source, stream) == 0;
  // open_memstream promises text and size only after a flush or close, so the stream is closed
  // before they are used. It is closed after a failed write too, and its result counts because the
  // last bytes may fail there.
  const bool closed = stream != nullptr && std::fclose(stream) == 0;
  if (written && closed) score->assign(text, size);
  // The buffer belongs to the caller once the stream is closed, and it is freed on success and
  // failure alike; a null pointer does no harm here.
  std::free(text);
  if (!written || !closed) {
    report(source, 0, "error", "cannot hold the converted score in memory");
    return -1;
  }
  return 0;
}

// The kind of input: forced, MIDI by its magic, a tab when the tab reader finds hits, else a score.
std::string kind_of(const SongRequest& request, const std::string& bytes, const char* name) {
  // The order matters: a forced kind wins without a look at the bytes, and the cheap four-byte
  // test comes before the full parse of a tab.
  if (!request.input_kind.empty()) return request.input_kind;
  // An input shorter than four bytes, even an empty one, simply compares unequal.
  if (bytes.compare(0, 4, "MThd") == 0) return "midi";
  std::FILE* quiet = std::fopen("/dev/null", "w");  // the tab reader's messages while it only looks
  if (quiet == nullptr) return "score";
  TabOptions options;
  Groove groove;
  // This parse just answers yes or no, with default options, and its groove is thrown away;
  // convert_to_score parses again with the request's tempo and steps.
  const bool tab = parse_tab(bytes.data(), bytes.size(), options, Source{name, quiet}, &groove) == 0;
  std::fclose(quiet);
  return tab ? "tab" : "score";
}

}  // namespace

int parse_song_options(int argc, char** argv, SongRequest* request, std::FILE* err) {
  static const option kOptions[] = {
      {"kit", required_argument, nullptr, kOptKit},
      {"map", required_argument, nullptr, kOptMap},
      {"input", required_argument, nullptr, kOptInput},
      {"bpm", required_argument, nullptr, kOptBpm},
      {"steps-per-beat", required_argument, nullptr, kOptSteps},
      {"synth", no_argument, nullptr, kOptSynth},
      {"channel", required_argument, nullptr, kOptChannel},
      {"from", required_argument, nullptr, kOptSection},
      {"to", required_argument, nullptr, kOptSection},
      {"max-length", required_argument, nullptr, kOptSection},
      {"strict", no_argument, nullptr, kOptStrict},
      {"verbose", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  const char* verb = argc > 0 ? argv[0] : "render";
  // Zero makes glibc's getopt forget an earlier scan, so parsing can happen more than once in a
  // process.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":v", kOptions, nullptr);
    if (c == -1) break;
    const std::string given = argv[optind - 1];
    switch (c) {
      case kOptKit: request->kit = optarg; break;
      // The braces give error its own scope; without them the later case labels would jump past
      // its initialisation, which C++ does not allow.
      case kOptMap: {
        std::string error;
        if (check_kit_map(optarg, &error) != 0) return usage(err, verb, error);
        request->maps.push_back(optarg);
        break;
      }
      // Only these three words are stored, because an empty input_kind is how kind_of knows that
      // it has to look for itself.
      case kOptInput:
        if (std::strcmp(optarg, "score") != 0 && std::strcmp(optarg, "tab") != 0 && std::strcmp(optarg, "midi") != 0) {
          return usage(err, verb, "--input wants score, tab or midi, not " + std::string(optarg));
        }
        request->input_kind = optarg;
        break;
      case kOptBpm: {
        char* end = nullptr;
        const double bpm = std::strtod(optarg, &end);
        // errno needs no test here: a number too large comes back as infinity, which isfinite
        // refuses along with a typed "inf" or "nan".
        if (end == optarg || *end != '\0' || !std::isfinite(bpm) || bpm < kMinBpm || bpm > kMaxBpm) {
          return usage(err, verb, "--bpm wants a tempo from 1 to 1000, not " + std::string(optarg));
        }
        request->bpm = bpm;
        break;
      }
      case kOptSteps:
        // The value goes straight into the request, and only when it is valid, so 0 keeps its
        // meaning of not given.
        if (!read_whole(optarg, 1, kMaxStepsPerBeat, &request->steps_per_beat)) {
          return usage(err, verb, "--steps-per-beat wants a whole number from 1 to 64, not " + std::string(optarg));
        }
        break;
      case kOptSynth: request->synth = true; break;
      case kOptChannel:
        if (!read_whole(optarg, 1, 16, &request->channel)) {
          return usage(err, verb, "--channel wants a channel from 1 to 16, not " + std::string(optarg));
        }
        break;
      // These options are in the table so that using one ends the parse with a message of its own
      // instead of "unknown option".
      case kOptSection: return usage(err, verb, given + " needs the whole-song renderer, which this build lacks");
      case kOptStrict: request->strict = true; break;
      case 'v': request->verbose = true; break;
      case ':': return usage(err, verb, "missing value for " + given);
      default: return usage(err, verb, "unknown option " + given);
    }
  }
  return optind;
}

int render_song_to_fd(const SongRequest& request, int fd, std::FILE* err) {
  const bool from_stdin = request.input == "-";
  const std::string name = from_stdin ? "<stdin>" : request.input;
  std::string bytes;
  std::string reason;
  // O_CLOEXEC keeps this descriptor out of any program the process starts while it is open.
  const int in = from_stdin ? STDIN_FILENO : ::open(request.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) reason = std::strerror(errno);
  const int read = in < 0 ? -1 : read_all_fd(in, &bytes, &reason);
  // Standard input was not opened here, so it is left open.
  if (in >= 0 && !from_stdin) ::close(in);
  if (read != 0) {
    std::fprintf(err, "%s:1:1: error: cannot read the input (%s)\n", name.c_str(), reason.c_str());
    return kSongErrors;
  }
  const std::string kind = kind_of(request, bytes, name.c_str());
  if (kind != "score") {
    std::string score;
    if (convert_to_score(request, kind, Source{name.c_str(), err}, bytes, &score) != 0) return kSongErrors;
    // After the swap bytes holds the score text and score holds the original input, which is freed
    // at the end of this block, before the render.
    bytes.swap(score);
  }

  KitRequest kit{request.kit, request.maps, ::isatty(STDERR_FILENO) == 1};
  KitChoice choice;
  std::string error;
  if (resolve_kit(kit, &choice, &error) != 0) {
    std::fprintf(err, "drumscore: error: %s\n", error.c_str());
    return kSongErrors;
  }
  for (const std::string& message : choice.messages) std::fprintf(err, "drumscore: %s\n", message.c_str());

  CheckResult result;
  // The check is also the render: it leaves the samples in mix_buffer and their number in
  // output_length, which are read below. Another check in between would replace them.
  const int checked = check_score(bytes, choice.dir.empty() ? nullptr : choice.dir.c_str(), &result);
  for (const Diagnostic& d : result.diagnostics) std::fprintf(err, "%s\n", format_diagnostic(name, d).c_str());
  if (request.verbose) std::fwrite(result.log.data(), 1, result.log.size(), err);
  // Any one of the three is enough: the check could not be done, the engine stopped, or a
  // diagnostic is an error. The diagnostics and the log are already out by then.
  if (checked != 0 || result.stopped || worst_severity(result.diagnostics) == Severity::kError) return kSongErrors;
  if (request.strict && worst_severity(result.diagnostics) >= Severity::kWarning) return kSongWarnings;

  uint8_t header[kWavHeaderBytes];
  encode_wav_header(header, output_length);
  // Nothing goes to fd before this call, so the failures above leave the reader an empty stream
  // and not a header without sound. The header travels with the samples in one call.
  if (write_values(fd, mix_buffer, output_length, header, sizeof header) != 0) {
    std::fprintf(err, "drumscore: cannot write the WAV stream (%s)\n", std::strerror(errno));
    return kSongErrors;
  }
  return kSongOk;
}

}  // namespace drumrender
