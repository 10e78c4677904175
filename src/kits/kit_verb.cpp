/*
 * Reads the action word and its options, runs it, and returns an exit status. run_kit_verb has
 * parse_options fill one KitRequest; show turns that into a plan and prints it as a table, while
 * make resolves it to a folder of converted files and passes their bytes one by one to put_file.
 * Messages go through say, which escapes them, while table text is escaped before its columns are
 * measured. A helper that meets an error prints it and returns the status, so callers just pass
 * the number up.
 */
#include "kits/kit_verb.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/escape.h"
#include "common/read_all.h"
#include "kits/locate.h"
#include "kits/names.h"
#include "kits/resolve.h"
#include "mix/wav_writer.h"

namespace drumrender {

namespace {

// The order of these values matters: make_kit merges the results of its files with std::max, so a
// worse outcome must stay the larger number.
constexpr int kOk = 0;
constexpr int kWarnings = 1;
constexpr int kErrors = 2;

constexpr const char* kUsage =
    "usage: drumscore kit list\n"
    "       drumscore kit show [--map COMMAND=INSTRUMENT]... KIT\n"
    "       drumscore kit make [--map COMMAND=INSTRUMENT]... [-f|--force] KIT DIR\n";

constexpr const char* kHelp =
    "list   the installed Hydrogen kits: name, which of the seven sample commands\n"
    "       find a sound in each, and folder\n"
    "show   which sound of KIT each sample command plays: instrument, sample file,\n"
    "       velocity layer and gain\n"
    "make   convert KIT and write its seven files (kick.wav, chh.wav, ...) into DIR,\n"
    "       created if needed, for drumrender to render with from DIR; a file there\n"
    "       that differs is kept unless --force\n"
    "\n"
    "KIT is a folder of the seven sounds in any format, a Hydrogen kit folder, a\n"
    ".h2drumkit archive, or the name of an installed kit.\n"
    "  --map COMMAND=INSTRUMENT   play that instrument for COMMAND (s_tamb=Cowbell)\n"
    "\n"
    "Exit status: 0 done, 1 warnings, 2 errors.\n";

// Prints one message line on standard error, escaped (common/escape.h): kit,
// folder and file names may hold any bytes, a terminal's commands among them.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice, first to measure and then into a string of that size, so a long message is not
// cut.
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The extra byte is for the terminator, which lands on the one the string already keeps after
  // its last character.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(stderr, "%s\n", escaped(text).c_str());
}

// Returns the status so that a caller can report and leave in one statement.
int usage_error(const std::string& what) {
  say("drumscore kit: %s", what.c_str());
  std::fputs(kUsage, stderr);
  return kErrors;
}

// The options of show and make; -1 after a usage error (status in *status).
int parse_options(int argc, char** argv, bool allow_force, KitRequest* request, bool* force, int* status) {
  static const option kOptions[] = {
      {"map", required_argument, nullptr, 'm'},
      {"force", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Zero makes GNU getopt_long reset its scan state, whatever an earlier scan left. Scanning
  // starts at argv[1], so the caller must pass the action word as argv[0].
  optind = 0;
  // Silences getopt's own messages; the last branch below reports through say instead.
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "hf", kOptions, nullptr);
    if (c == -1) break;
    std::string error;
    // A malformed mapping is refused here, before a kit is looked up.
    if (c == 'm' && check_kit_map(optarg, &error) != 0) {
      *status = usage_error(error);
      return -1;
    }
    // For show, allow_force is false, so -f drops through to the last branch and is refused like
    // an unknown option.
    if (c == 'm') {
      request->maps.push_back(optarg);
    } else if (c == 'f' && allow_force) {
      *force = true;
    } else if (c == 'h') {
      // Help also returns -1, which just means stop; the kOk in *status keeps it from counting as
      // an error.
      std::printf("%s\n%s", kUsage, kHelp);
      *status = kOk;
      return -1;
    } else {
      *status = usage_error(std::string("unknown option or missing value: ") + option_word(argc, argv));
      return -1;
    }
  }
  // optind now stands at the first operand, and run_kit_verb finds KIT and DIR from it.
  return 0;
}

void print_messages(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) say("drumscore kit: %s", m.c_str());
}

int list_kits() {
  const std::vector<InstalledKit> kits = list_installed_kits();
  // Having no kits is not an error: the searched folders are named on standard error and the table
  // is left out.
  if (kits.empty()) {
    std::string dirs;
    for (const std::string& dir : kit_search_path()) dirs += " " + dir;
    say("drumscore kit: no installed kits in:%s", dirs.c_str());
    return kOk;
  }
  // Starts at the length of the heading NAME. Names are measured escaped, since that is the form
  // printed.
  size_t width = 4;
  for (const InstalledKit& kit : kits) width = std::max(width, escaped(kit.name).size());
  int status = kOk;
  std::printf("%-*s  %-43s  %s\n", static_cast<int>(width), "NAME", "DRUMS", "FOLDER");
  for (const InstalledKit& kit : kits) {
    std::string drums;
    for (int d = 0; d < kKitSounds; ++d) {
      // A kit whose drumkit.xml did not read gets a dash for each command.
      std::string cell = kit.problem.empty() && kit.has[d] ? kKitDrums[d].command : "-";
      // Pads a dash to the command's length so the columns line up: a missing s_bd becomes a dash
      // and three blanks.
      cell.resize(std::strlen(kKitDrums[d].command), ' ');
      drums += (d == 0 ? "" : " ") + cell;
    }
    std::printf("%-*s  %-43s  %s\n", static_cast<int>(width), escaped(kit.name).c_str(), drums.c_str(),
                escaped(kit.folder).c_str());
    if (!kit.problem.empty()) {
      say("drumscore kit: warning: %s", kit.problem.c_str());
      status = kWarnings;
    }
  }
  return status;
}

// A sample's path as shown: relative to the kit's folder when inside it.
std::string shown_path(const KitPlan& plan, const std::string& source) {
  // The slash ends the prefix at a folder boundary: with folder /k/Pearl, /k/Pearl/kick.wav
  // becomes kick.wav, but /k/Pearl2/kick.wav stays whole. An empty folder would make the prefix a
  // bare slash, hence the check below.
  const std::string base = plan.folder + "/";
  if (!plan.folder.empty() && source.compare(0, base.size(), base) == 0) return source.substr(base.size());
  return source;
}

int show_kit(const KitRequest& request) {
  KitPlan plan;
  std::string error;
  if (plan_kit(request, &plan, &error) != 0) {
    say("drumscore kit: error: %s", error.c_str());
    return kErrors;
  }
  std::printf("%s\n", escaped(plan.description).c_str());
  // The columns are as wide as their longest entry, so long names keep the table straight.
  std::string rows[kKitSounds][3];
  size_t width[3] = {std::strlen("INSTRUMENT"), std::strlen("SAMPLE"), std::strlen("LAYER")};
  for (int d = 0; d < kKitSounds; ++d) {
    const DrumPlan& drum = plan.drums[d];
    rows[d][0] = drum.instrument.empty() ? "-" : drum.instrument + (drum.mapped ? " (--map)" : "");
    // A drum without a source is shown as drumkit's own file, such as "drumkit's kick.wav".
    rows[d][1] = drum.source.empty() ? std::string("drumkit's ") + kKitDrums[d].file : shown_path(plan, drum.source);
    // Replaces the text just chosen: for this kind the bare file name is shown, whatever the
    // source.
    if (plan.kind == KitKind::kCurrentFolder) rows[d][1] = kKitDrums[d].file;
    rows[d][2] = drum.layer.empty() ? "-" : drum.layer;
    // Escaping must come before measuring, as it can change a field's length.
    for (std::string& field : rows[d]) field = escaped(field);
    for (int c = 0; c < 3; ++c) width[c] = std::max(width[c], rows[d][c].size());
  }
  // printf's * takes an int, while the widths are size_t.
  const auto w = [&](int c) { return static_cast<int>(width[c]); };
  std::printf("%-8s %-*s %-*s %-*s %s\n", "COMMAND", w(0), "INSTRUMENT", w(1), "SAMPLE", w(2), "LAYER", "GAIN");
  for (int d = 0; d < kKitSounds; ++d) {
    char gain[32];
    std::snprintf(gain, sizeof gain, "%g", plan.drums[d].gain);
    std::printf("%-8s %-*s %-*s %-*s %s\n", kKitDrums[d].command, w(0), rows[d][0].c_str(), w(1), rows[d][1].c_str(),
                w(2), rows[d][2].c_str(), gain);
  }
  for (const std::string& note : plan.notes) say("drumscore kit: note: %s", note.c_str());
  release_kit_plan(&plan);
  return kOk;
}

// Writes bytes at path unless something else is there; the status of this file.
int put_file(const std::string& path, const std::string& bytes, bool force) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as one. If stat fails for whatever
  // reason, control goes on to the write, which reports its own error.
  if (::stat(path.c_str(), &st) == 0) {
    // Comes before the force test, so --force does not replace a folder or a device either.
    if (!S_ISREG(st.st_mode)) {
      say("drumscore kit: warning: %s is not a regular file; kept it", path.c_str());
      return kWarnings;
    }
    std::string old;
    std::string reason;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that cannot be opened or read leaves this false and is then treated as one that
    // differs.
    const bool read = fd >= 0 && read_all_fd(fd, &old, &reason, bytes.size() + 1) == 0;
    if (fd >= 0) ::close(fd);
    // Equal content returns before force is looked at, so repeating make with --force leaves
    // matching files alone.
    if (read && old == bytes) {
      say("drumscore kit: unchanged %s", path.c_str());
      return kOk;
    }
    if (!force) {
      say("drumscore kit: warning: %s differs from the kit's file; kept it (--force replaces it)",
                   path.c_str());
      return kWarnings;
    }
  }
  // Written as drumrender writes its output (mix/wav_writer.h): a new file beside it,
  // renamed over it when whole, so a full disk or a killed run leaves no cut file
  // that a later run would keep as the user's own; the replaced file's permission
  // bits stay, and a file this user may not write is not replaced.
  const auto fill = [](int fd, void* context) {
    const auto* content = static_cast<const std::string*>(context);
    return write_all(fd, content->data(), content->size());
  };
  // The const is cast away just to pass through the void pointer; fill reads the string as const
  // again.
  if (write_file_through(path.c_str(), static_cast<int64_t>(bytes.size()), fill, const_cast<std::string*>(&bytes)) != 0) {
    say("drumscore kit: error: cannot write %s (%s)", path.c_str(), std::strerror(errno));
    return kErrors;
  }
  say("drumscore kit: wrote %s", path.c_str());
  return kOk;
}

// Takes the request by value because it sets a field of it. The kit is resolved before DIR is
// created, so a kit that fails to resolve leaves no new folder behind.
int make_kit(KitRequest request, const std::string& dir, bool force) {
  request.progress = ::isatty(STDERR_FILENO) == 1;
  KitChoice choice;
  std::string error;
  if (resolve_kit(request, &choice, &error) != 0) {
    say("drumscore kit: error: %s", error.c_str());
    return kErrors;
  }
  print_messages(choice.messages);
  // mkdir creates the last folder of the path, not its parents. A DIR that exists already is fine.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    say("drumscore kit: error: cannot create %s (%s)", dir.c_str(), std::strerror(errno));
    return kErrors;
  }
  int status = kOk;
  for (const KitDrum& drum : kKitDrums) {
    // An empty choice.dir stands for the current folder, giving ./kick.wav.
    const std::string from = (choice.dir.empty() ? std::string(".") : choice.dir) + "/" + drum.file;
    std::string bytes;
    std::string reason;
    const int fd = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || read_all_fd(fd, &bytes, &reason) != 0) {
      // close runs just when the open succeeded, and then the message uses reason, so it cannot
      // disturb the errno printed for a failed open.
      if (fd >= 0) ::close(fd);
      say("drumscore kit: error: cannot read %s (%s)", from.c_str(),
                   fd < 0 ? std::strerror(errno) : reason.c_str());
      return kErrors;
    }
    ::close(fd);
    // DIR as typed, with one slash before the file ("pearl/" too).
    const int put = put_file(dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + drum.file, bytes, force);
    // An error stops the loop and files written so far stay, whereas a kept file raises the status
    // to 1 and the remaining ones are still handled.
    if (put == kErrors) return kErrors;
    status = std::max(status, put);
  }
  return status;
}

}  // namespace

int run_kit_verb(int argc, char** argv) {
  if (argc < 2) return usage_error("which action: list, show or make?");
  const std::string action = argv[1];
  if (action == "--help" || action == "-h") {
    std::printf("%s\n%s", kUsage, kHelp);
    return kOk;
  }
  KitRequest request;
  bool force = false;
  int status = kOk;
  // Handled before option parsing, so list followed by --help is a usage error.
  if (action == "list") {
    if (argc != 2) return usage_error("list takes no arguments");
    return list_kits();
  }
  if (action != "show" && action != "make") return usage_error("unknown action '" + action + "'");
  if (parse_options(argc - 1, argv + 1, action == "make", &request, &force, &status) != 0) return status;
  // optind counts from the action word, one past argv[0]. For "kit make -f K D", argc is 5 and
  // optind ends at 2, so rest is 2 and args starts at argv[3], which is K.
  const int rest = argc - 1 - optind;
  char** args = argv + 1 + optind;
  if (action == "show") {
    if (rest != 1) return usage_error("show needs one KIT");
    request.kit = args[0];
    return show_kit(request);
  }
  if (rest != 2) return usage_error("make needs KIT and DIR");
  request.kit = args[0];
  return make_kit(request, args[1], force);
}

}  // namespace drumrender
