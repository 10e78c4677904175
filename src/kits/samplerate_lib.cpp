/*
 * Turns one macro list into symbol names, looked-up addresses and typed table members, in the same
 * order throughout. The first samplerate_lib call runs load; later calls only read the stored
 * outcome.
 */
#include "kits/samplerate_lib.h"

#ifdef DRUMRENDER_HAVE_SAMPLERATE

#include <iterator>
#include <mutex>

#include "common/dynlib.h"

namespace drumrender {

namespace {

constexpr const char* kFileNames[] = {"libsamplerate.so.0", "libsamplerate.so"};
#define DRUMRENDER_SAMPLERATE_NAME(name) #name,
constexpr const char* kSymbols[] = {DRUMRENDER_SAMPLERATE_FUNCTIONS(DRUMRENDER_SAMPLERATE_NAME)};
#undef DRUMRENDER_SAMPLERATE_NAME

std::once_flag loaded;
SamplerateLib table;
bool usable = false;
std::string failure;

void load() {
  // at[i] answers kSymbols[i]: at[0] is src_simple and at[1] is src_strerror.
  void* at[std::size(kSymbols)];
  if (load_shared_library({"libsamplerate", kFileNames, "libsamplerate0", kSymbols}, at, &failure) != 0) return;
  size_t i = 0;
#define DRUMRENDER_SAMPLERATE_BIND(name) table.name = reinterpret_cast<decltype(table.name)>(at[i++]);
  DRUMRENDER_SAMPLERATE_FUNCTIONS(DRUMRENDER_SAMPLERATE_BIND)
#undef DRUMRENDER_SAMPLERATE_BIND
  usable = true;
}

}  // namespace

const SamplerateLib* samplerate_lib(std::string* error) {
  // call_once finishes load's writes before any caller passes, so the reads below need no lock.
  std::call_once(loaded, load);
  if (usable) return &table;
  *error = failure;
  return nullptr;
}

}  // namespace drumrender

#endif
