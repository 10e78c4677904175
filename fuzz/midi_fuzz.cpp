// Fuzz target: the MIDI file check, libsmf behind it, and the score writer.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "import/groove.h"
#include "import/midi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const drumrender::Source source{"fuzz.mid", sink};
  drumrender::MidiOptions options;
  drumrender::Groove groove;
  if (drumrender::read_midi(data, size, options, source, &groove) == 0) {
    drumrender::write_score(groove, false, source, sink);
  }
  return 0;
}
