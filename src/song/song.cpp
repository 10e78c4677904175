/*
 * Carries one request from command-line options to written audio. The input is read and scanned,
 * its kind settled and the output checked before anything costly; then the input becomes a score,
 * the buffer is sized, the kit resolved, the score checked and rendered, and the chosen slots
 * written. SongScore hands the score's descriptor and the reader's warning counts from conversion
 * to rendering, and SongOutcome brings back the status and reason. The writers get a slot range
 * but no samples, so they depend on the check having just run. Option parsing only fills the
 * request and opens no input.
 */
#include "song/song.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "check/check.h"
#include "common/command_line.h"
#include "common/escape.h"
#include "driver/score.h"
#include "driver/score_lengths.h"
#include "kits/resolve.h"
#include "mix/mix.h"

namespace drumrender {

namespace {

// The codes start at 1 because parse_song_options looks codes up with strchr, which would find the
// closing NUL for 0. They run to 12, clear of the letters and punctuation getopt_long returns
// ('h', 'v', ':', '?') and of a verb's own codes from kSongExtraCodes up.
enum SongOption {
  kOptKit = 1,
  kOptMap,
  kOptInput,
  kOptBpm,
  kOptSteps,
  kOptSynth,
  kOptChannel,
  kOptFrom,
  kOptTo,
  kOptMaxLength,
  kOptStrict,
  kOptHelp,
};

// There is no closing zero entry here: parse_song_options copies these rows into a larger zeroed
// table, which supplies it. --verbose yields 'v', so both spellings reach the same case.
constexpr option kSongOptions[] = {
    {"kit", required_argument, nullptr, kOptKit},
    {"map", required_argument, nullptr, kOptMap},
    {"input", required_argument, nullptr, kOptInput},
    {"bpm", required_argument, nullptr, kOptBpm},
    {"steps-per-beat", required_argument, nullptr, kOptSteps},
    {"synth", no_argument, nullptr, kOptSynth},
    {"channel", required_argument, nullptr, kOptChannel},
    {"from", required_argument, nullptr, kOptFrom},
    {"to", required_argument, nullptr, kOptTo},
    {"max-length", required_argument, nullptr, kOptMaxLength},
    {"strict", no_argument, nullptr, kOptStrict},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, kOptHelp},
};
constexpr size_t kSongOptionCount = sizeof kSongOptions / sizeof kSongOptions[0];
// A verb can add at most this many long options; the copy in parse_song_options stops at the
// limit.
constexpr size_t kMaxExtraOptions = 16;
// Room for ":hv", the verb's own letters and the closing NUL, which leaves 60 characters for the
// verb.
constexpr size_t kShortOptionBytes = 64;

// A number option's value: the whole text a finite number in [low, high].
bool read_number(const char* text, double low, double high, double* value) {
  char* end = nullptr;
  // strtod reports a value out of range through errno and leaves it alone on success, so an older
  // error must be cleared first.
  errno = 0;
  const double v = std::strtod(text, &end);
  // An empty text leaves end at text, and "12x" leaves it at the x. The isfinite test is needed
  // for "nan", which is neither below low nor above high and would pass the range tests. *value is
  // untouched on failure.
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < low || v > high) return false;
  *value = v;
  return true;
}

// Goes by value and not by spelling: "4.0" and "1e1" (10) pass, while "4.5" differs from its floor
// and fails. The bounds must lie within int, or the cast would overflow.
bool read_whole(const char* text, double low, double high, int* value) {
  double v = 0;
  if (!read_number(text, low, high, &v) || v != std::floor(v)) return false;
  *value = static_cast<int>(v);
  return true;
}

// Returns -1 in every case, so a caller can print and fail in one statement. The message is
// escaped because it may quote an argument; the usage text is not, since it may span lines.
int usage(std::FILE* err, const SongRequest& request, const std::string& what) {
  std::fprintf(err, "drumscore %s: %s\n%s\nTry 'drumscore %s --help'.\n", request.verb.c_str(),
               escaped(what).c_str(), request.usage.c_str(), request.verb.c_str());
  return -1;
}

// Takes one input option; 0, or -1 after a usage message.
int take_option(int code, const char* value, SongRequest* request, std::FILE* err) {
  std::string reason;
  double number = 0;
  switch (code) {
    case kOptKit:
      // An empty kit in the request stands for the default kit, so an empty value here must be
      // refused rather than taken for that.
      if (*value == '\0') return usage(err, *request, kEmptyKitError);
      request->kit = value;
      return 0;
    case kOptMap:
      // Checking the form now makes a bad map a usage error before any input is read. Maps
      // accumulate in the order given.
      if (check_kit_map(value, &reason) != 0) return usage(err, *request, reason);
      request->maps.push_back(value);
      return 0;
    case kOptInput:
      if (parse_input_kind(value, &request->kind) != 0) {
        return usage(err, *request, std::string("--input is score, tab, midi or auto, not ") + value);
      }
      return 0;
    case kOptBpm:
      if (!read_number(value, kMinBpm, kMaxBpm, &number)) {
        return usage(err, *request, std::string("--bpm wants a tempo from 1 to 1000, not ") + value);
      }
      request->convert.tab.bpm = number;
      // The flag is kept apart from the number so that a given tempo can be told from the default
      // even when both are 120.
      request->convert.tab.bpm_given = true;
      return 0;
    case kOptSteps:
      // read_whole writes straight into the request, which holds because it stores nothing on
      // failure.
      if (!read_whole(value, 1, kMaxStepsPerBeat, &request->convert.tab.steps_per_beat)) {
        return usage(err, *request, std::string("--steps-per-beat wants a whole number from 1 to 64, not ") + value);
      }
      request->convert.tab.steps_given = true;
      return 0;
    case kOptSynth: request->convert.synth = true; return 0;
    case kOptChannel:
      if (!read_whole(value, 1, 16, &request->convert.midi.channel)) {
        return usage(err, *request, std::string("--channel wants a channel from 1 to 16, not ") + value);
      }
      return 0;
    case kOptFrom:
    case kOptTo:
      // Both options share this body; the code picks the field to fill and the name in the
      // message.
      if (parse_song_time(value, code == kOptFrom ? &request->from : &request->to, &reason) != 0) {
        return usage(err, *request, std::string(code == kOptFrom ? "--from: " : "--to: ") + reason);
      }
      return 0;
    case kOptMaxLength:
      // The least limit is the length of one slot. The greatest is 2147483647 / 44100, about
      // 48695.77 s, which the message gives in whole seconds.
      if (!read_number(value, 1.0 / kSampleRate, kMaxMaxLengthSeconds, &request->max_length_seconds)) {
        return usage(err, *request,
                     std::string("--max-length wants seconds above 0, at most 48695 (13.5 hours), not ") + value);
      }
      return 0;
    case kOptStrict: request->strict = true; return 0;
    case 'v': request->verbose = true; return 0;
    default: return usage(err, *request, "unknown option");
  }
}

// Fills the outcome whether or not it prints, so a caller with say_failure off still gets the
// reason. The stored reason is unescaped: whoever prints it later must escape it.
int fail(SongOutcome* outcome, std::FILE* err, const SongRequest& request, int status, const std::string& message) {
  if (request.say_failure) std::fprintf(err, "drumscore %s: %s\n", request.verb.c_str(), escaped(message).c_str());
  outcome->status = status;
  outcome->reason = message;
  return status;
}

// drumrender's log on a terminal: the control bytes of each line escaped (a
// chunk tag's log line shows four raw bytes of a sample file).
void show_log(const std::string& log, std::FILE* out) {
  // Lines are escaped one at a time so that the newlines between them stay real. For "a\nb", end
  // is 1, then 3 (find gives npos, cut to the size); the last piece gets no newline because the
  // log had none, and start becomes 4, which ends the loop.
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = escaped(std::string_view(log).substr(start, end - start));
    std::fwrite(line.data(), 1, line.size(), out);
    if (end < log.size()) std::fputc('\n', out);
    start = end + 1;
  }
}

// How a message about a render that writes nothing ends: "NAME not written".
std::string unwritten_phrase(const SongTarget& target) {
  // The target's own phrase wins, then the path, then the stream's name.
  if (!target.unwritten.empty()) return target.unwritten;
  return (target.path.empty() ? target.stream_name : target.path) + " not written";
}

// 66150 slots give "1.500 s".
std::string seconds_of(int64_t slots) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(slots) / kSampleRate);
  return text;
}

// The mix buffer's size for the score in fd from base (left there): the larger of
// 10 s and its largest len, as the reader reads it; refused past max_slots. 0, or
// -1 with reason set.
int size_song_buffer(int fd, int64_t base, int64_t max_slots, int64_t* slots, std::string* reason) {
  int status = kScoreEnd;
  // This reads through the descriptor and moves its offset, so the offset must go back to base
  // before check_score_fd reads the same descriptor; otherwise the check would start wherever this
  // scan ended.
  const int64_t largest = score_largest_len(fd, &status);
  if (::lseek(fd, static_cast<off_t>(base), SEEK_SET) != static_cast<off_t>(base)) {
    *reason = std::string("cannot read the score again (") + std::strerror(errno) + ")";
    return -1;
  }
  // The limit applies to the score's own length, not to the buffer. With --max-length 5 (220500
  // slots) a score reaching 6 s (264600) is refused, while one reaching 3 s passes and still gets
  // the 10 s buffer.
  if (largest > max_slots) {
    *reason = "the score's len reaches " + seconds_of(largest) + ", past --max-length (" + seconds_of(max_slots) +
              "): give a larger --max-length to render it";
    return -1;
  }
  // A len past the largest buffer the engine has is cut to it, as drumrender cuts one past 10 s.
  *slots = std::min<int64_t>(std::max<int64_t>(largest, kMixSlots), kMixCapacityMax);
  return 0;
}

// Renders the score (the input is known to be usable): sizes the buffer, checks
// and renders, writes the section.
SongOutcome render_score(const SongRequest& request, const std::string* kit_dir, const SongTarget& target,
                         std::FILE* err, std::FILE* log, SongScore* score) {
  SongOutcome outcome;
  const std::string name = request.input == "-" ? "<stdin>" : request.input;
  const std::string output = unwritten_phrase(target);
  const std::string shown = score->kind == InputKind::kScore ? name : "<score of " + name + ">";
  std::string reason;
  // Rounded down to whole slots: 12.5 s is 551250.
  const auto max_slots = static_cast<int64_t>(std::floor(request.max_length_seconds * kSampleRate));
  int64_t slots = kMixSlots;
  // Done before the kit is resolved, so a song that is too long is refused without touching any
  // kit.
  if (size_song_buffer(score->fd, score->base, max_slots, &slots, &reason) != 0) {
    fail(&outcome, err, request, kSongFailed, reason + "; " + output);
    return outcome;
  }
  // Declared outside the block because kit_dir may point to it for the rest of the function.
  std::string resolved;
  if (kit_dir == nullptr) {
    // resolve_song_kit has already printed its message, so the outcome is filled by hand; going
    // through fail could print a second one.
    if (resolve_song_kit(request, &resolved, err) != 0) {
      outcome.status = kSongFailed;
      outcome.reason = "the kit cannot be had";
      return outcome;
    }
    kit_dir = &resolved;
  }
  CheckOptions options;
  // An empty folder name means the current folder, which the options express as a null pointer.
  // The pointer borrows from *kit_dir, which must stay unchanged until the check is done.
  options.kit_dir = kit_dir->empty() ? nullptr : kit_dir->c_str();
  options.capacity = slots;
  // The log goes out as it is printed, however long it is; a terminal gets it
  // afterwards (kept, capped), escaped line by line.
  const bool log_to_terminal = request.verbose && log != nullptr && ::isatty(fileno(log)) == 1;
  if (request.verbose && !log_to_terminal) options.log = log;
  CheckResult result;
  // A nonzero return means the check itself could not be carried out, with the cause in
  // result.failure. A score that stops drumrender or has errors is reported through result instead
  // and handled further down.
  const int checked = check_score_fd(score->fd, options, &result);
  if (log_to_terminal) show_log(result.log, log);
  // Flushed before the diagnostics are printed, so that the log stays ahead of them when both
  // streams end in the same place.
  if (log != nullptr) std::fflush(log);
  // Printed before the return value is tested, so that whatever was found before a failure is
  // still shown.
  print_diagnostics(err, shown, result);
  if (checked != 0) {
    fail(&outcome, err, request, kSongFailed, result.failure + "; " + output);
    return outcome;
  }
  // The reader of a tab or a MIDI file may have warned too: its words count as the checker's.
  const Severity said = score->said.errors > 0     ? Severity::kError
                        : score->said.warnings > 0 ? Severity::kWarning
                                                   : Severity::kNote;
  // Relies on the Severity values rising from note through warning to error. A tab whose reader
  // warned once but whose score checks without remark comes out as kWarning, and so fails under
  // --strict.
  const Severity worst = std::max(worst_severity(result), said);
  if (result.stopped || worst == Severity::kError) {
    fail(&outcome, err, request, kSongFailed,
         std::string(result.stopped ? "drumrender stops on this score" : "the score has errors") + "; " + output);
    return outcome;
  }
  // Errors have already returned, so only warnings can get here. They have their own status, 1, to
  // set a strict refusal apart from a failure.
  if (request.strict && worst >= Severity::kWarning) {
    fail(&outcome, err, request, kSongWarnings, "--strict and there are warnings; " + output);
    return outcome;
  }
  int64_t first = 0;
  int64_t count = 0;
  // The output's length is known only after the render, so a section that selects nothing is
  // reported after the diagnostics.
  if (select_section(request.from, request.to, *score, result.output_length, &first, &count, &reason) != 0) {
    fail(&outcome, err, request, kSongFailed, reason + "; " + output);
    return outcome;
  }
  // An empty path selects the stream. The stream writer takes no format, because a stream is WAV
  // whatever target.format says.
  const int written = target.path.empty() ? write_song_stream(target.fd, target.stream_name, first, count, &reason)
                                          : write_song_file(target.path, target.format, first, count, &reason);
  if (written != 0) {
    fail(&outcome, err, request, kSongFailed, reason);
    return outcome;
  }
  // The closing line comes only after a successful write; a log without it belongs to a render
  // that failed.
  if (request.verbose && log != nullptr) {
    std::fputs("end\n\n", log);
    std::fflush(log);
  }
  return outcome;
}

}  // namespace

// The defaults and ranges here are plain text and must be kept in step with the code: 3600 is
// kDefaultMaxLengthSeconds, and 1-16 is the range take_option gives --channel.
const char kSongOptionsHelp[] =
    "  --input KIND        read INPUT as a score, tab or midi (default: told by its\n"
    "                      content: MThd starts a MIDI file, tab lines make a tab)\n"
    "  --kit KIT           take the sounds from KIT: a folder of the seven sounds in\n"
    "                      any format, a Hydrogen kit folder, a .h2drumkit archive or\n"
    "                      an installed kit's name (drumscore kit list)\n"
    "  --map C=NAME        play the kit's instrument NAME for command C (s_tamb=Cowbell)\n"
    "  --bpm N             a tab's tempo (default 120; wins over its tempo lines)\n"
    "  --steps-per-beat N  a tab's cells per beat\n"
    "  --channel N         a MIDI file's drum channel (1-16, default 10)\n"
    "  --synth             play kick, snare and hi-hats of a tab or MIDI file on the\n"
    "                      synthesized drums\n"
    "  --from T, --to T    render the section from T up to T: seconds (12.5), or\n"
    "                      BAR:BEAT (17:1) for a tab or a MIDI file\n"
    "  --max-length S      refuse a song longer than S seconds (default 3600)\n"
    "  --strict            write nothing and exit 1 when the checker (or a tab's or\n"
    "                      MIDI file's reader) warns\n"
    "  -v, --verbose       show drumrender's log (on standard error when OUTPUT is -)\n";

int parse_song_options(int argc, char** argv, SongRequest* request, std::FILE* err, const SongExtraOptions* extra) {
  // The extra place is never filled, so it remains the zero entry at which getopt_long stops.
  option table[kSongOptionCount + kMaxExtraOptions + 1] = {};
  size_t n = 0;
  for (const option& o : kSongOptions) table[n++] = o;
  if (extra != nullptr && extra->table != nullptr) {
    for (const option* o = extra->table; o->name != nullptr && n < kSongOptionCount + kMaxExtraOptions; ++o) {
      table[n++] = *o;
    }
  }
  char short_options[kShortOptionBytes];
  // The leading ':' makes getopt_long return ':' for a missing value instead of '?', which lets
  // the two messages differ. With no '+' or '-' in front, operands are moved behind the options,
  // as the returned index requires.
  std::snprintf(short_options, sizeof short_options, ":hv%s", extra != nullptr ? extra->short_options : "");
  // Zero, rather than 1, makes the GNU getopt start afresh, so no position is left over from an
  // earlier parse in the same process.
  optind = 0;
  // Silences getopt's own messages; the ones printed below go to err in this program's form.
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, short_options, table, nullptr);
    if (c == -1) break;
    // Help ends the parse at once: a wrong option before it is still reported, one after it is not
    // looked at.
    if (c == 'h' || c == kOptHelp) return 0;
    if (c == ':') return usage(err, *request, std::string("missing value for ") + option_word(argc, argv));
    if (c == '?') return usage(err, *request, std::string("unknown option ") + option_word(argc, argv));
    // The verb's codes are tried first. Long-only ones are known by their size, letters by a
    // search of its short options: 'j' is found in "j:". A verb that listed 'v' would take it away
    // from the input options.
    const bool extra_code = extra != nullptr && extra->take != nullptr &&
                            (c >= kSongExtraCodes || std::strchr(extra->short_options, c) != nullptr);
    if (extra_code) {
      if (extra->take(c, optarg, extra->context, err) != 0) return -1;
      continue;
    }
    if (take_option(c, optarg, request, err) != 0) return -1;
  }
  // By now the operands have been moved to the end, so this is the index of the first one, or argc
  // when there are none.
  return optind;
}

int resolve_song_kit(const SongRequest& request, std::string* dir, std::FILE* err) {
  KitRequest kit{request.kit, request.maps, ::isatty(STDERR_FILENO) == 1};
  KitChoice choice;
  std::string error;
  if (resolve_kit(kit, &choice, &error) != 0) {
    // An error about the kit names the option it came from, as check's do.
    const bool about_kit = !request.kit.empty() && error.compare(0, request.kit.size() + 2, request.kit + ": ") == 0;
    std::fprintf(err, "drumscore: %s%s\n", about_kit ? "--kit " : "", escaped(error).c_str());
    return -1;
  }
  // These go out on success too, and do not make the result a failure.
  for (const std::string& message : choice.messages) {
    std::fprintf(err, "drumscore %s: %s\n", request.verb.c_str(), escaped(message).c_str());
  }
  *dir = choice.dir;
  return 0;
}

namespace {

// Renders an input already read (see render_song).
SongOutcome render_input(const SongRequest& request, const std::string* kit_dir, const SongTarget& target,
                         std::FILE* err, std::FILE* log, SongInput* input) {
  SongOutcome outcome;
  const std::string name = request.input == "-" ? "<stdin>" : request.input;
  const std::string output = unwritten_phrase(target);
  std::string reason;
  Detection d;
  bool blank = true;
  // The scan runs even when --input names the kind, because the blank test needs it.
  if (scan_song_input(*input, &d, &blank, &reason) != 0) {
    fail(&outcome, err, request, kSongFailed, "cannot read " + name + " (" + reason + ")");
    return outcome;
  }
  if (blank) {
    fail(&outcome, err, request, kSongFailed, name + " is empty: nothing to render; " + output);
    return outcome;
  }
  InputKind kind = request.kind;
  // An explicit --input overrides what the scan found, so an ambiguous text is refused only when
  // the kind was left to detection.
  if (kind == InputKind::kAuto) {
    if (d.ambiguous) {
      fail(&outcome, err, request, kSongFailed,
           name + " reads as a tab (line " + std::to_string(d.tab_line) + ") and as a score (line " +
               std::to_string(d.score_line) + "): say which with --input tab or --input score");
      return outcome;
    }
    kind = d.kind;
  }
  // Checked before the conversion and the render, so an unusable output costs no work. The input's
  // file status goes along so that the output can be compared with the input itself.
  const int checked_output = target.path.empty() ? check_output_stream(target.fd, input->st, &reason)
                                                 : check_output_path(target.path, target.format, input->st, &reason);
  if (checked_output != 0) {
    fail(&outcome, err, request, kSongFailed, reason);
    return outcome;
  }

  // A tab or a MIDI file is converted from its bytes; a score is read where it lies.
  if (kind != InputKind::kScore && load_song_bytes(input, &reason) != 0) {
    fail(&outcome, err, request, kSongFailed, "cannot read " + name + " (" + reason + ")");
    return outcome;
  }
  SongScore score;
  // Source borrows the name and score.said, so both must outlive the conversion. What the reader
  // counts there is read again by render_score when it works out the worst severity.
  const Source source{name.c_str(), err, true, &score.said};
  if (convert_to_score(*input, kind, request.convert, source, &score) != 0) {
    fail(&outcome, err, request, kSongFailed,
         name + " cannot be read as " + input_kind_phrase(kind) + "; " + output);
    return outcome;
  }
  // The input's bytes are not needed any more: the score lies in a file.
  std::string().swap(input->bytes);
  outcome = render_score(request, kit_dir, target, err, log, &score);
  // render_score returns its outcome by value and has finished with the descriptor, so this one
  // call serves its success and all its failures.
  close_song_score(&score);
  return outcome;
}

}  // namespace

SongOutcome render_song(const SongRequest& request, const std::string* kit_dir, const SongTarget& target,
                        std::FILE* err, std::FILE* log) {
  SongInput input;
  std::string reason;
  SongOutcome outcome;
  const std::string name = request.input == "-" ? "<stdin>" : request.input;
  // Without this hint a render started with no input would seem to hang. It is flushed because the
  // next step blocks on the terminal.
  if (request.input == "-" && ::isatty(STDIN_FILENO) == 1) {
    std::fprintf(err, "drumscore %s: reading the input from the terminal; end it with Ctrl-D\n", request.verb.c_str());
    std::fflush(err);
  }
  if (read_song_input(request.input, &input, &reason) != 0) {
    fail(&outcome, err, request, kSongFailed, "cannot read " + name + " (" + reason + ")");
  } else {
    outcome = render_input(request, kit_dir, target, err, log, &input);
  }
  // Runs after a failed read as well as after a render. It must not come sooner: a score is read
  // where it lies, so its input has to stay open until the render is over.
  close_song_input(&input);
  return outcome;
}

// The target's empty path selects the stream. A null kit folder leaves the kit to be resolved
// after the input and output checks, and err is passed twice so that fd carries audio alone.
int render_song_to_fd(const SongRequest& request, int fd, std::FILE* err) {
  SongTarget target;
  target.fd = fd;
  return render_song(request, nullptr, target, err, err).status;
}

}  // namespace drumrender
