// libsndfile, loaded at its first use: the functions drumscore calls, resolved
// from libsndfile.so.1 into one table, so that a run that reads no sound file
// other than drumrender's own WAV never maps the library (nor FLAC, Vorbis, Opus,
// MP3 and the rest it brings).
//
// Loaded once per process (any thread may ask first; the others wait). A library
// that cannot be loaded gives no table and a message naming it and its Debian
// package (libsndfile1), the same on every call. Built without libsndfile's
// headers, the table does not exist: callers test DRUMRENDER_HAVE_SNDFILE.
#pragma once

#ifdef DRUMRENDER_HAVE_SNDFILE

#include <sndfile.h>

#include <string>

namespace drumrender {

// Every function the table holds, each under its own name (the reading ones for
// the kits, the writing ones for FLAC and other sound output).
#define DRUMRENDER_SNDFILE_FUNCTIONS(X) \
  X(sf_open)                            \
  X(sf_open_fd)                         \
  X(sf_open_virtual)                    \
  X(sf_close)                           \
  X(sf_command)                         \
  X(sf_error)                           \
  X(sf_strerror)                        \
  X(sf_format_check)                    \
  X(sf_readf_float)                     \
  X(sf_readf_short)                     \
  X(sf_writef_short)                    \
  X(sf_write_sync)

struct SndfileLib {
#define DRUMRENDER_SNDFILE_MEMBER(name) decltype(&::name) name;
  DRUMRENDER_SNDFILE_FUNCTIONS(DRUMRENDER_SNDFILE_MEMBER)
#undef DRUMRENDER_SNDFILE_MEMBER
};

// The loaded library's table, or nullptr with *error saying why and what to install.
const SndfileLib* sndfile_lib(std::string* error);

}  // namespace drumrender

#endif
