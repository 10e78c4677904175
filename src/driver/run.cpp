#include "driver/run.h"

#include "common/console.h"
#include "driver/score.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"
#include "render/render.h"
#include "samples/sample_table.h"
#include "synth/noise.h"

namespace drumrender {

int run_program(int argc, char** argv) {
  if (argc != 2) {
    say("Usage: %s <outfile.wav>\n", argc > 0 && argv[0] != nullptr ? argv[0] : "drumrender");
    return kExitUsage;
  }
  read_score();
  render_finish();
  const char* path = argv[1];
  if (write_wav_header(path) != 0) {
    say("Cannot open output file %s.\n", path);
    return kExitOutput;
  }
  if (write_samples(current_fd) != 0) {
    say("Error: cannot write output file %s.\n", path);
    return kExitOutput;
  }
  print_line("end\n");
  return kExitOk;
}

void reset_process_state() {
  render_reset();
  mix_reset();
  noise_reset();
  sample_table_reset();
}

}  // namespace drumrender
