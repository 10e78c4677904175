// Fuzz target: the bytes are the sample file kick.wav, played by a fixed score.
// Properties: the score runs to its end; a loaded sample holds no more values than
// its header claims or its file holds; no descriptor stays open; the output file
// is complete afterwards.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "driver/run.h"
#include "driver/score.h"
#include "fuzz/fuzz_support.h"
#include "samples/wav_loader.h"

namespace {

// Two hits of the sample (one inverted) and the first 50 ms of the mix as output.
const char kScore[] = "len 50 0 0\ns_bd 0 0 1\ns_bd 10 0 -0.5\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  drumfuzz::enter_private_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drumrender::reset_process_state();
  drumfuzz::write_file("kick.wav", data, size);
  const auto names = drumfuzz::names_in_working_dir();
  const int descriptors = drumfuzz::open_descriptors();

  const int score = drumfuzz::descriptor_of(reinterpret_cast<const uint8_t*>(kScore), std::strlen(kScore));
  drumfuzz::check(drumrender::read_score_from(score) == drumrender::kScoreEnd, "the fixed score runs to its end");
  close(score);

  drumfuzz::check(drumfuzz::open_descriptors() == descriptors, "no descriptor left open");
  drumfuzz::check(drumrender::sample_count <= 1, "one file, at most one record");
  drumfuzz::check_sample_records(static_cast<int64_t>(size));
  if (const drumrender::SampleRecord* kick = drumrender::find_sample("kick.wav")) {
    drumfuzz::check(std::strcmp(kick->name, "kick.wav") == 0, "the record keeps its name");
  }
  drumfuzz::check_output_written(names);
  drumrender::reset_process_state();
  return 0;
}
