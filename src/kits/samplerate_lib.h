// libsamplerate, loaded at its first use: the functions drumscore calls, resolved
// from libsamplerate.so.0 into one table, so that only a run that resamples a kit
// sample maps the library.
//
// Loaded once per process (any thread may ask first; the others wait). A library
// that cannot be loaded gives no table and a message naming it and its Debian
// package (libsamplerate0), the same on every call. Built without the library's
// headers, the table does not exist: callers test DRUMRENDER_HAVE_SAMPLERATE.
#pragma once

#ifdef DRUMRENDER_HAVE_SAMPLERATE

#include <samplerate.h>

#include <string>

namespace drumrender {

// Every function the table holds, each under its own name.
#define DRUMRENDER_SAMPLERATE_FUNCTIONS(X) \
  X(src_simple) \
  X(src_strerror)

struct SamplerateLib {
#define DRUMRENDER_SAMPLERATE_MEMBER(name) decltype(&::name) name;
  DRUMRENDER_SAMPLERATE_FUNCTIONS(DRUMRENDER_SAMPLERATE_MEMBER)
#undef DRUMRENDER_SAMPLERATE_MEMBER
};

// The loaded library's table, or nullptr with *error saying why and what to install.
const SamplerateLib* samplerate_lib(std::string* error);

}  // namespace drumrender

#endif
