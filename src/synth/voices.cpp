#include "synth/voices.h"

namespace drumrender {

// The voices are rendered by the synth module; until it lands they add nothing.
void synth_kick(int32_t /*start*/, int32_t /*count*/, double /*v*/) {}
void synth_snare(int32_t /*start*/, int32_t /*count*/, double /*v*/) {}
void synth_closed_hat(int32_t /*start*/, int32_t /*count*/, double /*v*/) {}
void synth_open_hat(int32_t /*start*/, int32_t /*count*/, double /*v*/) {}

}  // namespace drumrender
