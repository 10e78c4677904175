// Kit cache: the sample kit drumscore render falls back on when neither --kit nor
// the seven sample files in the current folder are there. It is drumkit's kit,
// written once into $XDG_CACHE_HOME/drumrender/kit (else ~/.cache/drumrender/kit)
// and reused by every later render.
//
// The kit is written into a fresh temporary folder beside its place and renamed
// into place, so a render never sees half a kit, and two renders at once leave one
// whole kit. Failures return -1 with the reason (strerror) in `error`.
#pragma once

#include <string>

namespace drumrender {

// Whether all seven sample files stand as regular files in dir ("" or "." for the current folder).
bool kit_complete(const std::string& dir);

// The cache kit's folder from the environment; "" when neither XDG_CACHE_HOME nor HOME is set.
std::string cache_kit_path();

// Makes sure the cache kit exists and is complete. Stores its folder in dir and
// whether it was written just now in made; 0, or -1 with error set.
int ensure_cache_kit(std::string* dir, bool* made, std::string* error);

}  // namespace drumrender
