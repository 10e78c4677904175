#include "common/command_line.h"

#include <getopt.h>

#include <cstring>

namespace drumrender {

const char* option_word(int argc, char** argv) {
  // A long option, or a short one that ended its group, moved optind past its word.
  const char* before = optind >= 2 && optind - 1 < argc ? argv[optind - 1] : nullptr;
  if (before != nullptr && before[0] == '-' && before[1] != '\0') {
    const size_t length = std::strlen(before);
    if (before[1] == '-' || (optopt != 0 && before[length - 1] == optopt)) return before;
  }
  // Inside a group getopt is still on the word (after any words it skipped).
  if (optind >= 1 && optind < argc) return argv[optind];
  return before != nullptr ? before : "";
}

}  // namespace drumrender
