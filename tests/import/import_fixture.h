// Helpers for the importer tests: a memory stream for messages and a compact text
// form of a groove's hits ("kick 0 0.7, hhc 5512 0.7") that tables compare.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "import/groove.h"

namespace drumtest {

// A stream whose bytes can be read back: messages, or a written score.
struct MemoryStream {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  ~MemoryStream() {
    std::fclose(stream);
    std::free(buffer);
  }
  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  std::string text() {
    std::fflush(stream);
    return std::string(buffer, size);
  }
};

inline const char* drum_name(drumrender::Drum drum) {
  static const char* const kNames[] = {"kick", "snare", "hhc", "hho", "crash", "ride", "tamb"};
  return kNames[static_cast<int>(drum)];
}

// "kick 0 0.7, hhc 5512 0.7": drum, sample index and level (%g) of each hit.
inline std::string describe(const drumrender::Groove& groove) {
  std::string s;
  for (const drumrender::Hit& hit : groove.hits) {
    char one[64];
    std::snprintf(one, sizeof one, "%s%s %lld %g", s.empty() ? "" : ", ", drum_name(hit.drum),
                  static_cast<long long>(hit.sample), hit.level);
    s += one;
  }
  return s;
}

}  // namespace drumtest
