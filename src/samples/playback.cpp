#include "samples/playback.h"

namespace drumrender {

// Sample playback is built by the samples module; until it lands a hit does nothing.
int play_sample(const char* /*name*/, int32_t /*start*/, int32_t /*count*/, double /*volume*/) { return -1; }
int print_sample_info(const SampleRecord* /*record*/) { return 0; }
int mix_scaled(int32_t /*start*/, const int16_t* /*values*/, int32_t /*count*/, double /*volume*/) { return 0; }

}  // namespace drumrender
