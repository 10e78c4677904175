#include "samples/wav_loader.h"

namespace drumrender {

// Loading is built by the samples module; until it lands no file loads.
SampleRecord* load_wav_sample(const char* /*name*/) { return nullptr; }

}  // namespace drumrender
