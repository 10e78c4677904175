// Fuzz target: the drum tab reader and the score writer on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "import/groove.h"
#include "import/tab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  drumrender::TabOptions options;
  // The first byte picks the grid, so odd step lengths are explored too.
  if (size > 0) {
    options.steps_per_beat = 1 + data[0] % drumrender::kMaxStepsPerBeat;
    options.bpm = 40 + data[0];
  }
  const drumrender::Source source{"fuzz.tab", sink};
  drumrender::Groove groove;
  if (drumrender::parse_tab(reinterpret_cast<const char*>(data), size, options, source, &groove) == 0) {
    drumrender::write_score(groove, size % 2 == 0, source, sink);
  }
  return 0;
}
