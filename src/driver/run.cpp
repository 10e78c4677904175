#include "driver/run.h"

#include <unistd.h>

#include <cstdio>

#include "common/console.h"
#include "driver/score.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"
#include "render/render.h"
#include "samples/sample_table.h"
#include "synth/noise.h"

namespace drumrender {

int run_program(int argc, char** argv) {
  // An output that is standard output itself (drumrender /dev/stdout | ...) would
  // get the log mixed into the WAV bytes: the log then goes to standard error.
  if (argc == 2 && argv[1] != nullptr) console_avoid_file(argv[1]);
  buffer_console();
  if (argc != 2) {
    say("Usage: %s <outfile.wav>\n", argc > 0 && argv[0] != nullptr ? argv[0] : "drumrender");
    return kExitBadInput;
  }
  // A terminal on standard input waits for the score with no sign of it otherwise.
  if (::isatty(STDIN_FILENO) == 1) {
    std::fputs(kTerminalScoreHint, stderr);
    std::fflush(stderr);
  }
  read_score();
  const char* path = argv[1];
  if (write_wav_header(path) != 0) {
    say("Cannot open output file %s.\n", path);
    return kExitOutput;
  }
  if (write_samples() != 0) {
    say("Error: cannot write output file %s.\n", path);
    return kExitOutput;
  }
  print_line("end\n");
  // The log is part of the result: a run whose log is lost does not succeed. The
  // log itself cannot carry that message, so it goes to standard error.
  if (finish_console() != 0) {
    std::fputs("Error: cannot write the log.\n", stderr);
    return kExitOutput;
  }
  return kExitOk;
}

void reset_process_state() {
  render_reset();
  mix_reset();
  noise_reset();
  sample_table_reset();
  set_unnamed_temp_allowed(true);
  score_observer = nullptr;
  score_observer_sees_comments = true;
}

}  // namespace drumrender
