#include "cli/drumscore.h"

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "check/verbs.h"
#include "common/exit_status.h"
#include "common/escape.h"
#include "import/import.h"
#include "kits/kit_verb.h"
#include "play/play.h"
#include "song/check_input.h"
#include "song/verb.h"

#ifndef DRUMRENDER_VERSION
#define DRUMRENDER_VERSION "unknown"
#endif

namespace drumrender {

namespace {

// No verb, or one drumscore does not know.
constexpr int kDrumscoreUsage = 2;

constexpr Verb kVerbs[] = {
    {"check", "explain how drumrender reads a score: every skipped line, lost hit and wrap", run_check_any_verb},
    {"render", "render a score, tab or MIDI file of any length to WAV or FLAC", run_render_verb},
    {"tab", "turn an ASCII drum tab into a score on standard output", run_tab_verb},
    {"midi", "turn a General MIDI drum track into a score on standard output", run_midi_verb},
    {"kit", "list the installed drum kits, show how one maps, convert one for drumrender", run_kit_verb},
    {"play", "hear a score, tab or MIDI file at once, and again at every save with --watch", run_play_verb},
};

// A verb that runs out of memory.
constexpr int kDrumscoreOutOfMemory = 2;
// A constant string, so reporting the failure needs no further allocation.
constexpr const char* kOutOfMemory = "drumscore: out of memory\n";

// The engine's allocations that cannot fail softly end drumscore as its own do.
[[noreturn]] void out_of_memory_exit() {
  // _Exit flushes no stdio buffers and runs no exit handlers, so output already printed must be
  // pushed out here. Returning instead would let exit_out_of_memory go on to its own message and
  // status.
  std::fflush(stdout);
  std::fputs(kOutOfMemory, stderr);
  std::_Exit(kDrumscoreOutOfMemory);
}

// A run whose standard output did not take what was written to it.
constexpr int kDrumscoreOutputLost = 2;

// A success whose data never reached standard output (a full disk, a closed stream)
// is no success: said on standard error, with status 2. The verbs that report a
// failed write themselves return another status already.
int unless_output_lost(int status) {
  if (status != 0) return status;
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  const int reason = errno;
  if (reason != 0) {
    std::fprintf(stderr, "drumscore: cannot write the standard output (%s)\n", std::strerror(reason));
  } else {
    std::fputs("drumscore: cannot write the standard output\n", stderr);
  }
  return kDrumscoreOutputLost;
}

// Runs a verb; memory that runs out is a clear error, never an abort.
int run_verb(const Verb& verb, int argc, char** argv) {
  try {
    return unless_output_lost(verb.run(argc, argv));
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs(kOutOfMemory, stderr);
    return kDrumscoreOutOfMemory;
  }
}

void print_usage(std::FILE* out) {
  std::fprintf(out, "usage: drumscore VERB [OPTIONS] [ARGS]\n       drumscore --help | --version\n\nverbs:\n");
  for (const Verb& verb : kVerbs) std::fprintf(out, "  %-8s %s\n", verb.name, verb.summary);
  std::fprintf(out, "\n`drumscore VERB --help` describes a verb; `man drumscore` has the details.\n");
}

// Under a limit on the address space (ulimit -v), every thread allocates from the
// process's one arena: the C library would give each thread that allocates (the
// kit conversion's, for one) an arena of its own that reserves 64 MiB of the space,
// so whether a run fits would hang on how its threads happen to meet.
void share_allocations_when_limited() {
#if defined(__GLIBC__)
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

const char* drumscore_version() { return DRUMRENDER_VERSION; }

int run_drumscore(int argc, char** argv) {
  share_allocations_when_limited();
  if (argc < 2) {
    print_usage(stderr);
    return kDrumscoreUsage;
  }
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0 || std::strcmp(first, "help") == 0) {
    print_usage(stdout);
    return unless_output_lost(0);
  }
  if (std::strcmp(first, "--version") == 0) {
    std::printf("drumscore (drumrender) %s\n", drumscore_version());
    return unless_output_lost(0);
  }
  out_of_memory_handler = out_of_memory_exit;
  for (const Verb& verb : kVerbs) {
    if (std::strcmp(first, verb.name) == 0) return run_verb(verb, argc - 1, argv + 1);
  }
  std::fprintf(stderr, "drumscore: unknown verb '%s'\n", escaped(first).c_str());
  print_usage(stderr);
  return kDrumscoreUsage;
}

}  // namespace drumrender
