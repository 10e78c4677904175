#include "check/verbs.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/svg.h"
#include "kits/resolve.h"

namespace drumrender {

namespace {

constexpr const char* kCheckUsage = "usage: drumscore check [--kit KIT] [--map COMMAND=INSTRUMENT]... [--svg FILE] [SCORE]\n";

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

int status_of(const CheckResult& result) {
  if (result.diagnostics.empty()) return kVerbOk;
  switch (worst_severity(result.diagnostics)) {
    case Severity::kError: return kVerbErrors;
    case Severity::kWarning: return kVerbWarnings;
    case Severity::kNote: return kVerbOk;
  }
  return kVerbOk;
}

int usage_error(const char* usage, const char* what) {
  std::fprintf(stderr, "drumscore: %s\n%s", what, usage);
  return kVerbErrors;
}

// Resolves the kit the verb renders with and says which it is; "" in dir for the
// current folder. false (message printed) when it cannot be had.
bool resolve_for(const char* verb, const char* kit, const std::vector<std::string>& maps, std::string* dir) {
  KitRequest request{kit == nullptr ? "" : kit, maps, ::isatty(STDERR_FILENO) == 1};
  KitChoice choice;
  std::string error;
  if (resolve_kit(request, &choice, &error) != 0) {
    std::fprintf(stderr, "drumscore %s: error: %s\n", verb, error.c_str());
    return false;
  }
  for (const std::string& message : choice.messages) std::fprintf(stderr, "drumscore %s: %s\n", verb, message.c_str());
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
        if (check_kit_map(optarg, &error) != 0) return usage_error(kCheckUsage, ("check: " + error).c_str());
        maps.push_back(optarg);
        break;
      }
      case 's': svg = optarg; break;
      case 'h':
        std::printf("%s\n%s", kCheckUsage, kCheckHelp);
        return kVerbOk;
      default: {
        const std::string what = "check: unknown option or missing value: " + std::string(argv[optind - 1]);
        return usage_error(kCheckUsage, what.c_str());
      }
    }
  }
  if (argc - optind > 1) return usage_error(kCheckUsage, "check: one score at most");
  const std::string path = optind < argc ? argv[optind] : "-";
  const std::string name = path == "-" ? "<stdin>" : path;
  std::string bytes;
  struct stat st {};
  if (!read_score_bytes(path, &bytes, &st)) {
    std::printf("%s:1:1: error: cannot read the score (%s)\n", name.c_str(), std::strerror(errno));
    std::printf("%s: 1 error\n", name.c_str());
    return kVerbErrors;
  }
  std::string kit_dir;
  if (!resolve_for("check", kit, maps, &kit_dir)) {
    std::printf("%s: 1 error\n", name.c_str());
    return kVerbErrors;
  }
  CheckResult result;
  check_score(bytes, kit_dir.empty() ? nullptr : kit_dir.c_str(), &result);
  print_diagnostics(stdout, name, result);
  std::printf("%s\n", summary_line(name, result).c_str());
  std::fflush(stdout);
  if (svg != nullptr && write_score_svg(svg, result, name) != 0) {
    std::fprintf(stderr, "drumscore: cannot write %s (%s)\n", svg, std::strerror(errno));
    return kVerbErrors;
  }
  return status_of(result);
}

}  // namespace drumrender
