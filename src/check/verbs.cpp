/*
 * Carries out the check verb from its command line to its exit status. The options are parsed
 * first, then the score is opened, either here or by a caller's opener that can supply a converted
 * one, the kit is resolved and the checker fills one CheckResult. The report, the notes about the
 * kit, the picture and the status are all drawn from that result, so the score is released as soon
 * as the check is done. Messages about the run itself go to standard error through tell, while the
 * report goes to standard output unless the picture takes that stream.
 */
#include "check/verbs.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/svg.h"
#include "common/command_line.h"
#include "common/escape.h"
#include "common/drums.h"
#include "kits/names.h"
#include "kits/resolve.h"

namespace drumrender {

namespace {

constexpr const char* kCheckUsage =
    "usage: drumscore check [--kit KIT] [--map COMMAND=INSTRUMENT]... [--svg FILE] [--bpm N] [-v]\n"
    "                       [--input KIND] [--steps-per-beat N] [--channel N] [--synth] [SCORE]\n";
constexpr double kMaxBpm = 1000.0;

constexpr const char* kCheckHelp =
    "Reads SCORE (a file; - or none: standard input) exactly as drumrender does and\n"
    "explains what it would do silently: lines that stop the run or are skipped,\n"
    "unknown names, hits that are erased or never heard, where the mix wraps around\n"
    "16 bits, sample files that are missing or will sound wrong, and input quirks.\n"
    "One diagnostic a line on standard output, NAME:LINE:COLUMN: error|warning|note: ...,\n"
    "then a summary line. A score file may be of any length; one through a pipe or\n"
    "from a terminal is read up to 64 MiB. A drum tab or a MIDI file is checked as\n"
    "the score drumscore tab or midi makes of it (named <score of FILE>), its\n"
    "picture's beats at its own tempo.\n"
    "\n"
    "  --kit KIT        take the sample files from KIT, as render does (default: the\n"
    "                   current folder, else drumkit's kit from the cache)\n"
    "  --map C=NAME     play the kit's instrument NAME for command C (s_tamb=Cowbell)\n"
    "  --svg FILE       also draw the score as an SVG picture into FILE (- draws it\n"
    "                   on the standard output, and the report goes to standard error)\n"
    "  --bpm N          draw the picture's bars and beats at N beats a minute (and\n"
    "                   read a tab at that tempo, as render does)\n"
    "  -v, --verbose    name every lost hit on its own line (not in groups)\n"
    "  --input, --steps-per-beat, --channel, --synth\n"
    "                   read a tab or a MIDI file as drumscore render does\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 clean (notes at most), 1 warnings, 2 errors.\n";


// Opens the score at path ("-" for standard input) and fills st; the descriptor,
// or -1 with errno set.
int open_score(const std::string& path, struct stat* st) {
  // "-" gives descriptor 0 itself and not a copy; close_score, called with the same path,
  // therefore leaves it open.
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0) {
    // close may change errno, and the caller reports the reason fstat gave.
    const int saved = errno;
    if (!from_stdin) ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void close_score(const std::string& path, int fd) {
  if (path != "-") ::close(fd);
}

// The last part of a path: the picture's title names the file, not where it lies.
std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "songs/rock.txt" gives "rock.txt". A path that ends in a slash has no last part and is
  // returned whole.
  return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// Whether path names the same file as st (through any link).
bool same_file(const char* path, const struct stat& st) {
  struct stat other {};
  // Device and inode together identify a file. A path that does not exist yet matches nothing,
  // which is the usual case for a new picture.
  return ::stat(path, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// Prints one message line on standard error, escaped (common/escape.h): the names
// and the command-line values it quotes may hold any bytes.
void tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tell(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  const int size = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (size < 0) return;
  // vsnprintf returns the full length even when it had to cut, so the size is limited to the 4095
  // bytes that were stored.
  std::string text(buffer, std::min(static_cast<size_t>(size), sizeof buffer - 1));
  // Callers may end the format with a line feed or not. It is taken off before escaping, and the
  // one printed comes from the fprintf below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(stderr, "%s\n", escaped(text).c_str());
}

int status_of(const CheckResult& result) {
  switch (worst_severity(result)) {
    case Severity::kError: return kVerbErrors;
    case Severity::kWarning: return kVerbWarnings;
    // Notes alone leave the status at OK; only warnings and errors change it.
    case Severity::kNote: return kVerbOk;
  }
  return kVerbOk;
}

bool uses_samples(const CheckResult& result) {
  for (int lane = 0; lane < kDrumCommandCount; ++lane) {
    // Synthesized drums need no sample file, so a score that plays nothing else does not depend on
    // the kit.
    if (result.lanes[lane].count > 0 && !is_synthesized(drum_in_lane(lane))) return true;
  }
  return false;
}

int usage_error(const char* usage, const std::string& what) {
  // The text is passed as an argument and not as the format, so a percent sign in a quoted option
  // value does no harm.
  tell("drumscore: %s", what.c_str());
  std::fputs(usage, stderr);
  return kVerbErrors;
}

// Resolves the kit the verb renders with; "" in dir for the current folder. Says
// which kit it is on standard error, or, given said, leaves those lines there for
// the caller to print. false (message printed) when the kit cannot be had.
bool resolve_for(const char* verb, const char* kit, const std::vector<std::string>& maps, std::string* dir,
                 std::vector<std::string>* said = nullptr) {
  KitRequest request{kit == nullptr ? "" : kit, maps, ::isatty(STDERR_FILENO) == 1};
  KitChoice choice;
  std::string error;
  if (resolve_kit(request, &choice, &error) != 0) {
    // An error about the kit names the option it came from, not a score line.
    const bool about_kit = kit != nullptr && error.compare(0, std::strlen(kit) + 2, std::string(kit) + ": ") == 0;
    // An error that begins with the given kit and a colon is about the option: for --kit foo,
    // "foo: ..." is printed as "drumscore: --kit foo: ...". Other errors get no such prefix.
    tell("drumscore: %s%s\n", about_kit ? "--kit " : "", error.c_str());
    return false;
  }
  for (const std::string& message : choice.messages) {
    const std::string line = std::string("drumscore ") + verb + ": " + message;
    if (said != nullptr) {
      // Stored unescaped; whoever prints the lines later must escape them, as is done in the
      // branch below.
      said->push_back(line);
    } else {
      std::fprintf(stderr, "%s\n", escaped(line).c_str());
    }
  }
  *dir = choice.dir;
  return true;
}

}  // namespace

// The null opener makes run_check_verb_with open the path itself and read it as a score.
int run_check_verb(int argc, char** argv) { return run_check_verb_with(argc, argv, nullptr); }

int run_check_verb_with(int argc, char** argv, const CheckOpener& open) {
  static const option kOptions[] = {
      {"kit", required_argument, nullptr, 'k'},
      {"map", required_argument, nullptr, 'm'},
      {"svg", required_argument, nullptr, 's'},
      {"bpm", required_argument, nullptr, 'b'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"input", required_argument, nullptr, 'i'},
      {"steps-per-beat", required_argument, nullptr, 'p'},
      {"channel", required_argument, nullptr, 'c'},
      {"synth", no_argument, nullptr, 'y'},
      {nullptr, 0, nullptr, 0},
  };
  CheckReading reading;
  CheckOptions options;
  const char* kit = nullptr;
  std::vector<std::string> maps;
  const char* svg = nullptr;
  double bpm = 0;
  double bar_quarters = 4;  // a bar of the picture, in beats
  // getopt keeps its position in globals. 0 makes glibc start afresh, in case another command line
  // was parsed in this process, and opterr 0 silences its own messages, as the default case below
  // reports the error.
  optind = 0;
  opterr = 0;
  for (;;) {
    // Only h and v are short options; the other letters are just the values the long options
    // return.
    const int c = getopt_long(argc, argv, "hv", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'k':
        // An empty name is refused here because resolve_for passes "" on when no kit was given,
        // and the two could not be told apart later.
        if (*optarg == '\0') return usage_error(kCheckUsage, std::string("check: ") + kEmptyKitError);
        kit = optarg;
        break;
      case 'm': {
        std::string error;
        if (check_kit_map(optarg, &error) != 0) return usage_error(kCheckUsage, ("check: " + error).c_str());
        maps.push_back(optarg);
        break;
      }
      case 's': svg = optarg; break;
      case 'v': options.verbose = true; break;
      case 'b': {
        char* end = nullptr;
        bpm = std::strtod(optarg, &end);
        // Text after the number, as in "120x", leaves end short of the terminator. The negated
        // range test also turns away NaN, which strtod accepts and which fails every comparison.
        if (end == optarg || *end != '\0' || !(bpm > 0 && bpm <= kMaxBpm)) {
          return usage_error(kCheckUsage, "check: --bpm takes a tempo from 1 to 1000 beats a minute");
        }
        // The tempo serves twice: for the picture's beats and for an opener that reads a tab.
        reading.bpm = bpm;
        break;
      }
      case 'i': {
        const std::string kind = optarg;
        if (kind == "auto") reading.kind = CheckInputKind::kAuto;
        else if (kind == "score") reading.kind = CheckInputKind::kScore;
        else if (kind == "tab") reading.kind = CheckInputKind::kTab;
        else if (kind == "midi") reading.kind = CheckInputKind::kMidi;
        else return usage_error(kCheckUsage, "check: --input is score, tab, midi or auto, not " + kind);
        break;
      }
      case 'p':
      case 'c': {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(optarg, &end, 10);
        const long high = c == 'p' ? 64 : 16;
        // strtol reports a number too large for long only through errno, which is why it is
        // cleared first. The ceiling is 64 for steps and 16 for channels.
        if (end == optarg || *end != '\0' || errno != 0 || value < 1 || value > high) {
          return usage_error(kCheckUsage, c == 'p' ? "check: --steps-per-beat wants a whole number from 1 to 64, not " +
                                                         std::string(optarg)
                                                   : "check: --channel wants a channel from 1 to 16, not " +
                                                         std::string(optarg));
        }
        (c == 'p' ? reading.steps_per_beat : reading.channel) = static_cast<int>(value);
        break;
      }
      case 'y': reading.synth = true; break;
      case 'h':
        std::printf("%s\n%s", kCheckUsage, kCheckHelp);
        return kVerbOk;
      default: {
        const std::string what = "check: unknown option or missing value: " + std::string(option_word(argc, argv));
        return usage_error(kCheckUsage, what.c_str());
      }
    }
  }
  // getopt_long has moved the operands behind the options, so what is left from optind on is the
  // score.
  if (argc - optind > 1) return usage_error(kCheckUsage, "check: one score at most");
  const std::string path = optind < argc ? argv[optind] : "-";
  std::string name = path == "-" ? "<stdin>" : path;
  struct stat st {};
  const int examined = path == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
  // Tested before anything is opened, and the only such test for a score that an opener supplies,
  // as the one further down covers just the files opened here.
  if (examined == 0 && svg != nullptr && same_file(svg, st)) {
    tell("drumscore: refusing to draw the picture over the score itself (%s)\n", svg);
    return kVerbErrors;
  }
  if (path == "-" && ::isatty(STDIN_FILENO) == 1) {
    std::fputs("drumscore: reading the score from the terminal; end it with Ctrl-D\n", stderr);
  }
  CheckInput input;
  // Below 0 the opener has failed and the verb ends without a message of its own. 0, also used
  // without an opener, means that the path is read as a score here. Above 0 `input` already holds
  // the descriptor, name and tempo to use.
  const int opened = open ? open(path, reading, &input) : 0;
  if (opened < 0) return kVerbErrors;
  // Gives the score back the way it was opened. Each way out after a successful opening has to
  // call this once.
  const auto release = [&] {
    if (opened == 0) {
      close_score(path, input.fd);
    } else if (input.close) {
      input.close();
    }
  };
  if (opened == 0) {
    input.fd = open_score(path, &st);
    if (input.fd < 0) {
      tell("drumscore: %s: %s\n", name.c_str(), std::strerror(errno));
      return kVerbErrors;
    }
    // Asked again with the identity of the file really opened, since the path may have led
    // elsewhere or nowhere at the first test.
    if (svg != nullptr && same_file(svg, st)) {
      tell("drumscore: refusing to draw the picture over the score itself (%s)\n", svg);
      release();
      return kVerbErrors;
    }
  } else {
    name = input.name;
    // A tempo from --bpm comes before the one the input brings; the bar length can only come from
    // the input.
    if (bpm == 0) bpm = input.bpm;
    bar_quarters = input.bar_quarters;
  }
  std::string kit_dir;
  std::vector<std::string> said;
  if (!resolve_for("check", kit, maps, &kit_dir, &said)) {
    release();
    return kVerbErrors;
  }
  // Borrows the characters of kit_dir, which must stay unchanged until the check has returned.
  // Null stands for the current folder.
  options.kit_dir = kit_dir.empty() ? nullptr : kit_dir.c_str();
  CheckResult result;
  const int checked = check_score_fd(input.fd, options, &result);
  // Copied after the check so that the opener's entries replace whatever the check left there, and
  // before the report is printed from the result.
  for (int s = 0; s < 3; ++s) result.said[s] = input.said[s];
  release();
  if (checked != 0) {
    // Only a failure that starts with "cannot read" gets the score's name in front; others are
    // printed as they are.
    const bool about_input = result.failure.rfind("cannot read", 0) == 0;
    tell("drumscore: %s%s\n", about_input ? (name + ": ").c_str() : "", result.failure.c_str());
    return kVerbErrors;
  }
  // A picture drawn onto standard output itself (--svg -, or --svg /dev/stdout) gets
  // that stream alone: the diagnostics go to standard error, not into the SVG.
  const bool svg_dash = svg != nullptr && std::strcmp(svg, "-") == 0;
  struct stat out {};
  // Comparing the files and not the names catches /dev/stdout as well as the path of a file that
  // standard output was redirected to.
  const bool svg_on_stdout = svg_dash || (svg != nullptr && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(svg, out));
  std::FILE* report = svg_on_stdout ? stderr : stdout;
  print_diagnostics(report, name, result);
  std::fprintf(report, "%s\n", summary_line(escaped(name), result).c_str());
  // Diagnostics that never arrived (a full disk, a closed stream) are no check: said
  // after the picture is drawn, with status 2.
  errno = 0;
  // Output is buffered, so a full disk may show only at the flush; ferror adds failures from
  // earlier writes. A report sent to standard error is not counted as lost.
  const bool lost = (std::fflush(report) != 0 || std::ferror(report) != 0) && report == stdout;
  // Kept now because the calls below change errno. An earlier failure may have left no reason
  // after the reset, and EIO stands in for it.
  const int lost_reason = errno != 0 ? errno : EIO;
  // Which kit the samples came from matters only to a score that plays samples.
  if (uses_samples(result)) {
    // No --kit and a folder other than the current one: the check used the cache kit while
    // drumrender would look here, so the difference is spelled out. In the other cases the lines
    // held back by resolve_for are printed.
    if (kit == nullptr && !kit_dir.empty()) {
      // drumrender here plays what the folder holds and each missing file as silence.
      std::string missing;
      size_t count = 0;
      for (const KitDrum& drum : kKitDrums) {
        struct stat file {};
        // The names are relative, so this looks in the current folder. A directory or device by
        // that name counts as missing.
        if (::stat(drum.file, &file) == 0 && S_ISREG(file.st_mode)) continue;
        missing += std::string(missing.empty() ? "" : ", ") + drum.file;
        ++count;
      }
      // All files missing gets the shorter wording without a list; otherwise the missing ones are
      // named, separated by commas.
      const std::string here = count == kKitDrums.size()
                                   ? "no kit in the current folder (the seven sample files), so drumrender plays the "
                                     "sample hits here as silence"
                                   : "not all seven sample files are in the current folder (missing: " + missing +
                                         "), so drumrender plays their hits here as silence";
      tell("drumscore: note: %s; this check and `drumscore render` use drumkit's kit in %s; "
           "make one here with `drumkit .`, or give --kit\n",
           here.c_str(), kit_dir.c_str());
    } else {
      for (const std::string& line : said) std::fprintf(stderr, "%s\n", escaped(line).c_str());
    }
  }
  if (svg != nullptr) {
    // Titled after the path on the command line and not after `name`, which an opener may have
    // replaced with its own.
    const std::string picture = score_svg(result, file_name(path == "-" ? "<stdin>" : path), bpm, bar_quarters);
    if (svg_dash) {
      // fwrite may only fill the buffer, so the flush has to succeed too before the picture counts
      // as written.
      if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size() || std::fflush(stdout) != 0) {
        tell("drumscore: cannot write the picture to the standard output (%s)\n", std::strerror(errno));
        return kVerbErrors;
      }
    } else if (write_svg_file(svg, picture) != 0) {
      tell("drumscore: cannot write %s (%s)\n", svg, std::strerror(errno));
      return kVerbErrors;
    }
  }
  // Reported last so that the picture is still drawn; the status is then an error whatever the
  // check found.
  if (lost) {
    tell("drumscore: cannot write the standard output (%s)\n", std::strerror(lost_reason));
    return kVerbErrors;
  }
  return status_of(result);
}

}  // namespace drumrender
