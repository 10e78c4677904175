#include "cli/drumscore.h"

#include <cstdio>
#include <cstring>

#include "check/verbs.h"
#include "import/import.h"
#include "kits/kit_verb.h"
#include "play/play.h"

#ifndef DRUMRENDER_VERSION
#define DRUMRENDER_VERSION "unknown"
#endif

namespace drumrender {

namespace {

// No verb, or one drumscore does not know.
constexpr int kDrumscoreUsage = 2;

constexpr Verb kVerbs[] = {
    {"check", "explain how drumrender reads a score: every skipped line, lost hit and wrap", run_check_verb},
    {"render", "render a score as drumrender does, after the checker's warnings", run_render_verb},
    {"tab", "turn an ASCII drum tab into a score on standard output", run_tab_verb},
    {"midi", "turn a General MIDI drum track into a score on standard output", run_midi_verb},
    {"kit", "list the installed drum kits, show how one maps, convert one for drumrender", run_kit_verb},
    {"play", "hear a score, tab or MIDI file at once, and again at every save with --watch", run_play_verb},
};

void print_usage(std::FILE* out) {
  std::fprintf(out, "usage: drumscore VERB [OPTIONS] [ARGS]\n       drumscore --help | --version\n\nverbs:\n");
  for (const Verb& verb : kVerbs) std::fprintf(out, "  %-8s %s\n", verb.name, verb.summary);
  std::fprintf(out, "\n`drumscore VERB --help` describes a verb; `man drumscore` has the details.\n");
}

}  // namespace

const char* drumscore_version() { return DRUMRENDER_VERSION; }

int run_drumscore(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return kDrumscoreUsage;
  }
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0 || std::strcmp(first, "help") == 0) {
    print_usage(stdout);
    return 0;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::printf("drumscore (drumrender) %s\n", drumscore_version());
    return 0;
  }
  for (const Verb& verb : kVerbs) {
    if (std::strcmp(first, verb.name) == 0) return verb.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "drumscore: unknown verb '%s'\n", first);
  print_usage(stderr);
  return kDrumscoreUsage;
}

}  // namespace drumrender
