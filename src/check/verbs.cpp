#include "check/verbs.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "check/svg.h"
#include "check/wav_info.h"
#include "common/console.h"
#include "common/escape.h"
#include "driver/score.h"
#include "kits/resolve.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"

namespace drumrender {

namespace {

constexpr const char* kCheckUsage = "usage: drumscore check [--kit KIT] [--map COMMAND=INSTRUMENT]... [--svg FILE] [SCORE]\n";
constexpr const char* kRenderUsage =
    "usage: drumscore render [--kit KIT] [--map COMMAND=INSTRUMENT]... [--strict] [-v] SCORE OUT.wav\n";

constexpr const char* kCheckHelp =
    "Reads SCORE (a file; - or none: standard input) exactly as drumrender does and\n"
    "explains what it would do silently: lines that stop the run or are skipped,\n"
    "unknown names, hits that are erased or never heard, where the mix wraps around\n"
    "16 bits, sample files that are missing or will sound wrong, and input quirks.\n"
    "One diagnostic a line on standard output, NAME:LINE:COLUMN: error|warning|note: ...,\n"
    "then a summary line.\n"
    "\n"
    "  --kit KIT        take the sample files from KIT, as render does (default: the\n"
    "                   current folder, else drumkit's kit from the cache)\n"
    "  --map C=NAME     play the kit's instrument NAME for command C (s_tamb=Cowbell)\n"
    "  --svg FILE       also draw the score as an SVG picture into FILE\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 clean (notes at most), 1 warnings, 2 errors.\n";

constexpr const char* kRenderHelp =
    "Renders SCORE into OUT.wav: exactly the bytes drumrender gives for that score in\n"
    "the kit folder, after printing the checker's diagnostics on standard error.\n"
    "Refuses to write over SCORE itself or over an existing file that is not a WAV file.\n"
    "Without --kit and without the seven sample files in the current folder it uses\n"
    "drumkit's kit, written once into $XDG_CACHE_HOME/drumrender/kits (else\n"
    "~/.cache/drumrender/kits), and says so.\n"
    "\n"
    "  --kit KIT        take the sample files from KIT: a folder of the seven sounds\n"
    "                   in any format, a Hydrogen kit folder, a .h2drumkit archive or\n"
    "                   an installed kit's name (drumscore kit list); converted once\n"
    "                   into the kit cache\n"
    "  --map C=NAME     play the kit's instrument NAME for command C (s_tamb=Cowbell)\n"
    "  --strict         write nothing and exit 1 when the checker warns\n"
    "  -v, --verbose    show drumrender's log on standard output\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 written, 1 --strict with warnings, 2 refused or failed.\n";

// Reads all of fd; false with errno set on a read error.
bool read_all(int fd, std::string* bytes) {
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes->append(block, static_cast<size_t>(got));
  }
}

// Reads the score at path ("-" for standard input); false with errno set.
bool read_score_bytes(const std::string& path, std::string* bytes, struct stat* st) {
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fstat(fd, st) == 0 && read_all(fd, bytes);
  const int saved = errno;
  if (!from_stdin) ::close(fd);
  errno = saved;
  return ok;
}

void print_diagnostics(std::FILE* out, const std::string& name, const CheckResult& result) {
  for (const Diagnostic& d : result.diagnostics) std::fprintf(out, "%s\n", format_diagnostic(name, d).c_str());
}

// drumrender's log on standard output: as it is, or on a terminal with the control
// bytes of each line escaped (a chunk tag's log line shows four raw bytes of a
// sample file).
void show_log(const std::string& log) {
  if (::isatty(STDOUT_FILENO) != 1) {
    std::fwrite(log.data(), 1, log.size(), stdout);
    return;
  }
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = escaped(std::string_view(log).substr(start, end - start));
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (end < log.size()) std::fputc('\n', stdout);
    start = end + 1;
  }
}

int status_of(const CheckResult& result) {
  if (result.diagnostics.empty()) return kVerbOk;
  switch (worst_severity(result.diagnostics)) {
    case Severity::kError: return kVerbErrors;
    case Severity::kWarning: return kVerbWarnings;
    case Severity::kNote: return kVerbOk;
  }
  return kVerbOk;
}

// `what` may quote the command line: it is shown escaped (common/escape.h).
int usage_error(const char* usage, const std::string& what) {
  std::fprintf(stderr, "drumscore: %s\n%s", escaped(what).c_str(), usage);
  return kVerbErrors;
}

// Resolves the kit the verb renders with and says which it is; "" in dir for the
// current folder. false (message printed) when it cannot be had.
bool resolve_for(const char* verb, const char* kit, const std::vector<std::string>& maps, std::string* dir) {
  KitRequest request{kit == nullptr ? "" : kit, maps, ::isatty(STDERR_FILENO) == 1};
  KitChoice choice;
  std::string error;
  if (resolve_kit(request, &choice, &error) != 0) {
    std::fprintf(stderr, "drumscore %s: error: %s\n", verb, escaped(error).c_str());
    return false;
  }
  for (const std::string& message : choice.messages) {
    std::fprintf(stderr, "drumscore %s: %s\n", verb, escaped(message).c_str());
  }
  *dir = choice.dir;
  return true;
}

}  // namespace

int run_check_verb(int argc, char** argv) {
  static const option kOptions[] = {
      {"kit", required_argument, nullptr, 'k'},
      {"map", required_argument, nullptr, 'm'},
      {"svg", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const char* kit = nullptr;
  std::vector<std::string> maps;
  const char* svg = nullptr;
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "+h", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'k': kit = optarg; break;
      case 'm': {
        std::string error;
        if (check_kit_map(optarg, &error) != 0) return usage_error(kCheckUsage, "check: " + error);
        maps.push_back(optarg);
        break;
      }
      case 's': svg = optarg; break;
      case 'h':
        std::printf("%s\n%s", kCheckUsage, kCheckHelp);
        return kVerbOk;
      default: {
        return usage_error(kCheckUsage, "check: unknown option or missing value: " + std::string(argv[optind - 1]));
      }
    }
  }
  if (argc - optind > 1) return usage_error(kCheckUsage, "check: one score at most");
  const std::string path = optind < argc ? argv[optind] : "-";
  const std::string name = path == "-" ? "<stdin>" : path;
  const std::string label = escaped(name);  // the name as messages show it
  std::string bytes;
  struct stat st {};
  if (!read_score_bytes(path, &bytes, &st)) {
    std::printf("%s:1:1: error: cannot read the score (%s)\n", label.c_str(), std::strerror(errno));
    std::printf("%s: 1 error\n", label.c_str());
    return kVerbErrors;
  }
  std::string kit_dir;
  if (!resolve_for("check", kit, maps, &kit_dir)) {
    std::printf("%s: 1 error\n", label.c_str());
    return kVerbErrors;
  }
  CheckResult result;
  check_score(bytes, kit_dir.empty() ? nullptr : kit_dir.c_str(), &result);
  print_diagnostics(stdout, name, result);
  std::printf("%s\n", summary_line(label, result).c_str());
  std::fflush(stdout);
  if (svg != nullptr && write_score_svg(svg, result, name) != 0) {
    const std::string reason = std::strerror(errno);
    std::fprintf(stderr, "drumscore: cannot write %s (%s)\n", escaped(svg).c_str(), reason.c_str());
    return kVerbErrors;
  }
  return status_of(result);
}

int run_render_verb(int argc, char** argv) {
  static const option kOptions[] = {
      {"kit", required_argument, nullptr, 'k'},
      {"map", required_argument, nullptr, 'm'},
      {"strict", no_argument, nullptr, 's'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const char* kit = nullptr;
  std::vector<std::string> maps;
  bool strict = false;
  bool verbose = false;
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "+hv", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'k': kit = optarg; break;
      case 'm': {
        std::string error;
        if (check_kit_map(optarg, &error) != 0) return usage_error(kRenderUsage, "render: " + error);
        maps.push_back(optarg);
        break;
      }
      case 's': strict = true; break;
      case 'v': verbose = true; break;
      case 'h':
        std::printf("%s\n%s", kRenderUsage, kRenderHelp);
        return kVerbOk;
      default: {
        return usage_error(kRenderUsage, "render: unknown option or missing value: " + std::string(argv[optind - 1]));
      }
    }
  }
  if (argc - optind != 2) return usage_error(kRenderUsage, "render: needs SCORE and OUT.wav");
  const std::string score_path = argv[optind];
  const char* out = argv[optind + 1];

  // The names as messages show them, made before any call whose errno they report.
  const std::string score_label = escaped(score_path);
  const std::string out_label = escaped(out);

  std::string bytes;
  struct stat score_st {};
  if (!read_score_bytes(score_path, &bytes, &score_st)) {
    std::fprintf(stderr, "drumscore render: cannot read %s (%s)\n", score_label.c_str(), std::strerror(errno));
    return kVerbErrors;
  }
  struct stat out_st {};
  if (::stat(out, &out_st) == 0) {
    if (out_st.st_dev == score_st.st_dev && out_st.st_ino == score_st.st_ino) {
      std::fprintf(stderr, "drumscore render: refusing to write over the score itself (%s)\n", out_label.c_str());
      return kVerbErrors;
    }
    if (!S_ISREG(out_st.st_mode) || !has_wav_magic(out)) {
      std::fprintf(stderr, "drumscore render: refusing to write over %s: it exists and is not a WAV file\n",
                   out_label.c_str());
      return kVerbErrors;
    }
  }

  std::string kit_dir;
  if (!resolve_for("render", kit, maps, &kit_dir)) return kVerbErrors;

  const std::string name = score_path == "-" ? "<stdin>" : score_path;
  CheckResult result;
  const int checked = check_score(bytes, kit_dir.empty() ? nullptr : kit_dir.c_str(), &result);
  print_diagnostics(stderr, name, result);
  if (checked != 0) return kVerbErrors;
  if (verbose) {
    show_log(result.log);
    std::fflush(stdout);
  }
  if (result.stopped) {
    std::fprintf(stderr, "drumscore render: drumrender stops on this score; %s not written\n", out_label.c_str());
    return kVerbErrors;
  }
  if (strict && worst_severity(result.diagnostics) >= Severity::kWarning) {
    std::fprintf(stderr, "drumscore render: --strict and the checker warns; %s not written\n", out_label.c_str());
    return kVerbWarnings;
  }
  // The mix buffer and the output length now hold drumrender's result for this
  // score; the engine's own writer puts them into the file.
  if (write_wav_header(out) != 0) {
    std::fprintf(stderr, "drumscore render: cannot open %s (%s)\n", out_label.c_str(), std::strerror(errno));
    return kVerbErrors;
  }
  if (write_samples() != 0) {
    std::fprintf(stderr, "drumscore render: cannot write %s (%s)\n", out_label.c_str(), std::strerror(errno));
    return kVerbErrors;
  }
  if (verbose) print_line("end\n");
  return kVerbOk;
}

}  // namespace drumrender
