/*
 * Turns a command line into a drumrender score for two verbs, one reading drum tabs and one
 * reading MIDI files. Each verb parses its options with getopt_long, reads the whole input into
 * memory through read_input and hands the bytes to its reader. The tab path reads and writes in
 * one call, write_tab_score; the MIDI path fills a Groove first, which finish then writes. The
 * score goes to out and messages to err, so a score can be piped on without messages mixed into
 * it. Wrong arguments give kImportUsage, failed reads or writes kImportFailed.
 */
#include "import/import.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/console.h"
#include "common/escape.h"
#include "common/read_all.h"
#include "import/groove.h"
#include "import/midi.h"
#include "import/tab.h"

namespace drumrender {

namespace {

// Stands in for the file name in messages when the input is `-` or, for tabs, when no file is
// named.
constexpr const char* kStdinName = "<stdin>";

const char kTabHelp[] =
    "Usage: drumscore tab [--bpm N] [--steps-per-beat N] [--synth] [FILE]\n"
    "Turns an ASCII drum tab (FILE, or standard input) into a drumrender score on\n"
    "standard output, for drumrender in a folder of the seven sample files\n"
    "(drumkit DIR makes them; elsewhere the samples are silent):\n"
    "  drumscore tab song.tab | drumrender song.wav\n"
    "drumscore render song.tab song.wav renders it from any folder.\n"
    "\n"
    "  --bpm N             tempo in beats per minute (default 120; overrides the\n"
    "                      file's tempo lines)\n"
    "  --steps-per-beat N  cells per beat (default: from each bar's cells, 16 in a\n"
    "                      bar of 4/4 being sixteenths)\n"
    "  --synth             play kick, snare and hi-hats on the synthesized drums\n"
    "  --help              show this help\n"
    "\n"
    "Tab lines look like 'HH|x-x-x-x-|x-x-x-x-|' or 'Snare: ----o-------o---';\n"
    "consecutive lines play together; '%', '|: :|' and a closing 'x4' repeat. The\n"
    "whole groove is written: drumrender plays its first 10 s, drumscore render\n"
    "all of it. Exit status: 0 when a score was written, 1 when the input cannot\n"
    "be read or has nothing to play, 2 for a wrong command line.\n";

// Fixed text: the channel range and exit statuses are spelled out here, so a change to the option
// checks below needs one here too.
const char kMidiHelp[] =
    "Usage: drumscore midi [--synth] [--channel N] FILE.mid\n"
    "Turns the drum notes of a Standard MIDI File (format 0 or 1; format 2: its\n"
    "first pattern) into a drumrender score on standard output, for drumrender in\n"
    "a folder of the seven sample files (drumkit DIR makes them; elsewhere the\n"
    "samples are silent):\n"
    "  drumscore midi groove.mid | drumrender groove.wav\n"
    "drumscore render groove.mid groove.wav renders it from any folder.\n"
    "\n"
    "  --channel N  the channel the drums are on (1-16, default 10)\n"
    "  --synth      play kick, snare and hi-hats on the synthesized drums\n"
    "  --help       show this help\n"
    "\n"
    "Notes map by the General MIDI percussion map; times follow the tempo map.\n"
    "Exit status: 0 when a score was written, 1 when the file cannot be read, is\n"
    "broken or has no drum notes, 2 for a wrong command line.\n";

// Reads the named file ("-" or nullptr: the given input). 0, or -1 with a message.
int read_input(const char* path, std::FILE* in, std::FILE* err, std::string* bytes) {
  std::string reason;
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    // The stream stays open: it belongs to the caller, unlike the file opened below.
    if (read_all_stream(in, bytes, &reason) == 0) return 0;
    std::fprintf(err, "%s: error: cannot read standard input (%s)\n", kStdinName, reason.c_str());
    return -1;
  }
  const std::string name = escaped(path);  // as messages show it: a file name may hold any bytes
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    // The name was escaped before the open, so errno still holds fopen's reason here.
    std::fprintf(err, "%s: error: cannot open the file (%s)\n", name.c_str(), std::strerror(errno));
    return -1;
  }
  // The status is kept until after fclose, so the file is closed on a failed read as well.
  const int status = read_all_stream(file, bytes, &reason);
  std::fclose(file);
  if (status != 0) {
    std::fprintf(err, "%s: error: cannot read the file (%s)\n", name.c_str(), reason.c_str());
    return -1;
  }
  return 0;
}

// A number option's value: the whole text must be a finite number in [low, high].
bool read_number(const char* text, double low, double high, double* value) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old value would make a good
  // number look bad.
  errno = 0;
  const double v = std::strtod(text, &end);
  // `end == text` catches text with no number and `*end` a tail as in `12x`. The finite test is
  // needed for `nan`, which parses whole and passes both range comparisons, as each is false for
  // it.
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < low || v > high) return false;
  *value = v;
  return true;
}

// value comes from the command line: it is shown escaped.
int usage_error(std::FILE* err, const char* verb, const char* message, const char* value) {
  // The value follows the message directly, so a message that takes one ends in its own space.
  std::fprintf(err, "drumscore %s: %s%s\nTry 'drumscore %s --help'.\n", verb, message, escaped(value).c_str(), verb);
  return kImportUsage;
}

int finish(const Groove& groove, bool synth, const Source& source, std::FILE* out) {
  if (write_score(groove, synth, source, out) != 0) {
    report(source, 0, "error", "cannot write the score to standard output");
    return kImportFailed;
  }
  return kImportOk;
}

// The values 1 to 5 are what getopt_long returns, and must stay clear of its own results -1, ':'
// and '?'.
enum Option { kOptBpm = 1, kOptSteps, kOptSynth, kOptChannel, kOptHelp };

}  // namespace

// Works on getopt's global state (optind, optarg, opterr), so two calls must not overlap.
int run_tab_verb_with(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  static const option kOptions[] = {{"bpm", required_argument, nullptr, kOptBpm},
                                    {"steps-per-beat", required_argument, nullptr, kOptSteps},
                                    {"synth", no_argument, nullptr, kOptSynth},
                                    {"help", no_argument, nullptr, kOptHelp},
                                    {nullptr, 0, nullptr, 0}};
  TabOptions options;
  bool synth = false;
  // In glibc 0, unlike 1, also resets getopt's hidden scanning state, so a second call in the same
  // process starts afresh; scanning begins at argv[1].
  optind = 0;
  // Silences getopt's own messages, which would go to stderr rather than err.
  opterr = 0;
  for (;;) {
    // No short options are defined; the leading colon makes a missing value come back as ':'
    // instead of '?'.
    const int c = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (c == -1) break;
    double value = 0;
    switch (c) {
      case kOptBpm:
        if (!read_number(optarg, kMinBpm, kMaxBpm, &value)) {
          return usage_error(err, "tab", "--bpm wants a tempo from 1 to 1000, not ", optarg);
        }
        options.bpm = value;
        // Marks the tempo as the user's choice, which the number alone can't show when it equals
        // the default.
        options.bpm_given = true;
        break;
      case kOptSteps:
        // `4` and `4.0` pass, `4.5` fails because its floor is 4; the cast below therefore loses
        // nothing.
        if (!read_number(optarg, 1, kMaxStepsPerBeat, &value) || value != std::floor(value)) {
          return usage_error(err, "tab", "--steps-per-beat wants a whole number from 1 to 64, not ", optarg);
        }
        options.steps_per_beat = static_cast<int>(value);
        options.steps_given = true;
        break;
      case kOptSynth: synth = true; break;
      // Acts as soon as it is reached: `--help --bpm 0` prints the help, `--bpm 0 --help` is a
      // usage error.
      case kOptHelp: std::fputs(kTabHelp, out); return kImportOk;
      case ':': return usage_error(err, "tab", "missing value for ", option_word(argc, argv));
      default: return usage_error(err, "tab", "unknown option ", option_word(argc, argv));
    }
  }
  // optind now indexes the first operand. With `a.tab b.tab` and no options argc is 3 and optind
  // 1, so two remain and argv[2], `b.tab`, is named as the extra.
  if (argc - optind > 1) return usage_error(err, "tab", "one tab file at most; extra: ", argv[optind + 1]);
  const char* path = optind < argc ? argv[optind] : nullptr;
  // Someone who types the command without a file would otherwise see it wait.
  const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
  if (from_stdin && ::isatty(fileno(in)) == 1) std::fputs(kTerminalScoreHint, err);
  std::string bytes;
  if (read_input(path, in, err, &bytes) != 0) return kImportFailed;
  // Source holds the pointer, not a copy, so path must outlive it; argv does. `whole` stays false,
  // so a long groove gets the note about drumrender's first 10 s.
  const Source source{path == nullptr || std::strcmp(path, "-") == 0 ? kStdinName : path, err};
  const int status = write_tab_score(bytes.data(), bytes.size(), options, synth, source, out);
  // Only a failed write is reported here; any other non-zero status just becomes kImportFailed.
  if (status == kTabWriteFailed) report(source, 0, "error", "cannot write the score to standard output");
  return status == 0 ? kImportOk : kImportFailed;
}

// Unlike the tab verb this one needs an operand: standard input is read only when `-` is given.
int run_midi_verb_with(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  static const option kOptions[] = {{"channel", required_argument, nullptr, kOptChannel},
                                    {"synth", no_argument, nullptr, kOptSynth},
                                    {"help", no_argument, nullptr, kOptHelp},
                                    {nullptr, 0, nullptr, 0}};
  MidiOptions options;
  bool synth = false;
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (c == -1) break;
    double value = 0;
    switch (c) {
      case kOptChannel:
        if (!read_number(optarg, 1, 16, &value) || value != std::floor(value)) {
          return usage_error(err, "midi", "--channel wants a channel from 1 to 16, not ", optarg);
        }
        options.channel = static_cast<int>(value);
        break;
      case kOptSynth: synth = true; break;
      case kOptHelp: std::fputs(kMidiHelp, out); return kImportOk;
      case ':': return usage_error(err, "midi", "missing value for ", option_word(argc, argv));
      default: return usage_error(err, "midi", "unknown option ", option_word(argc, argv));
    }
  }
  // Must come before path is used: with no operand argv[optind] is the null pointer that ends
  // argv, and strcmp can't take it.
  if (argc - optind != 1) {
    return usage_error(err, "midi", argc - optind == 0 ? "a MIDI file is needed" : "one MIDI file at most; extra: ",
                       argc - optind == 0 ? "" : argv[optind + 1]);
  }
  const char* path = argv[optind];
  const Source source{std::strcmp(path, "-") == 0 ? kStdinName : path, err};
  // Tested before any input is read, so a build without MIDI doesn't wait on standard input first;
  // `--help` and usage errors still work there.
  if (!midi_supported()) {
    report(source, 0, "error", "this drumscore was built without MIDI support (libsmf)");
    return kImportFailed;
  }
  std::string bytes;
  if (read_input(path, in, err, &bytes) != 0) return kImportFailed;
  Groove groove;
  // out isn't passed to the reader, so a file that fails here leaves no partial score behind.
  if (read_midi(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), options, source, &groove) != 0) {
    return kImportFailed;
  }
  return finish(groove, synth, source, out);
}

int run_tab_verb(int argc, char** argv) { return run_tab_verb_with(argc, argv, stdin, stdout, stderr); }

int run_midi_verb(int argc, char** argv) { return run_midi_verb_with(argc, argv, stdin, stdout, stderr); }

}  // namespace drumrender
