// Fuzz target: the drum tab reader and the score writer on arbitrary text. The
// score written as the hits are made must be the very score of the groove the
// reader returns (written by write_score, which sorts): same len, same hits, same
// order; the two are compared by a hash of their bytes, so no score is held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "import/groove.h"
#include "import/tab.h"

namespace {

// A write-only stream that keeps an FNV-1a hash of its bytes.
ssize_t hash_write(void* cookie, const char* data, size_t size) {
  auto* hash = static_cast<uint64_t*>(cookie);
  for (size_t i = 0; i < size; ++i) *hash = (*hash ^ static_cast<unsigned char>(data[i])) * 0x100000001B3ULL;
  return static_cast<ssize_t>(size);
}

std::FILE* open_hash(uint64_t* hash) {
  *hash = 0xCBF29CE484222325ULL;
  return fopencookie(hash, "w", {nullptr, hash_write, nullptr, nullptr});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  drumrender::TabOptions options;
  // The first byte picks the grid, so odd step lengths are explored too, and
  // whether it is given or read from the bars.
  if (size > 0) {
    options.steps_per_beat = 1 + data[0] % drumrender::kMaxStepsPerBeat;
    options.steps_given = (data[0] & 0x80) != 0;
    options.bpm = 40 + data[0];
  }
  const bool synth = size % 2 == 0;
  const drumrender::Source source{"fuzz.tab", sink};
  const char* text = reinterpret_cast<const char*>(data);
  drumrender::Groove groove;
  const int parsed = drumrender::parse_tab(text, size, options, source, &groove);
  uint64_t sorted = 0;
  uint64_t streamed = 0;
  std::FILE* sorted_out = open_hash(&sorted);
  std::FILE* streamed_out = open_hash(&streamed);
  if (parsed == 0 && drumrender::write_score(groove, synth, source, sorted_out) != 0) std::abort();
  const int written = drumrender::write_tab_score(text, size, options, synth, source, streamed_out);
  std::fclose(sorted_out);
  std::fclose(streamed_out);
  if ((parsed == 0) != (written == 0) || sorted != streamed) std::abort();
  return 0;
}
