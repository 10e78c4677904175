// WAV sample loader: reads a WAV sample file into a new record of the sample table.
//
// Chunk tags are found by a forward byte-by-byte search (logged one line per tag);
// the channel count and the sample rate are checked with messages that do not stop
// the load; everything else of the header is taken on trust. A file that cannot be
// opened, or that runs out inside its header, gives no record (nullptr). Memory
// follows what the file can deliver, not what its header claims. Failing to get
// memory for a sample ends the process with status -3.
#pragma once

#include "samples/sample_table.h"

namespace drumrender {

// Loads the file `name` from the current directory and registers it; the new
// record, or nullptr when the file cannot be opened or ends too early.
SampleRecord* load_wav_sample(const char* name);

}  // namespace drumrender
