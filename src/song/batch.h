// Batch rendering: `drumscore render -j N --out-dir DIR INPUT...` renders every
// input to DIR/NAME.wav (or .flac), NAME being the input's file name without its
// extension, N at a time.
//
// The engine's tables are process-wide, so each input renders in a forked child
// of its own (the kit is resolved once, before the first). A child's messages and
// log are caught in a memory file and printed whole when it ends, so those of two
// inputs never mix. On a terminal a progress line (done/total, failures, time
// left) stands under them; on a pipe or a file there is none. A failing input is
// named with its reason and the others still render. A child ends when the batch
// does (killed too), so no render outlives it.
//
// Limits: at most kMaxBatchJobs children at a time; a failure's reason is kept to
// kReasonBytes. Returns 0 when every input was written, 1 when any failed, 2 when
// the batch cannot start (no output folder, no kit, no child).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "song/song.h"

namespace drumrender {

constexpr int kMaxBatchJobs = 1024;
constexpr size_t kReasonBytes = 512;

struct BatchRequest {
  SongRequest song;                 // the options every input renders with (its input is replaced)
  std::vector<std::string> inputs;
  std::string out_dir;
  SongFormat format = SongFormat::kWav;
  int jobs = 0;                     // 0: the CPUs this process may run on
};

// The CPUs of this process's affinity mask (at least 1).
int affinity_cpus();

// The output file of input in out_dir: DIR/NAME.EXT.
std::string batch_output_path(const std::string& out_dir, const std::string& input, SongFormat format);

// Renders the batch; progress and failures on err, each child's log (-v) on out.
int run_song_batch(const BatchRequest& batch, std::FILE* out, std::FILE* err);

}  // namespace drumrender
