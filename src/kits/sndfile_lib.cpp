/*
 * Looks up the listed sound-file functions by name and casts each address to its declared type.
 * Table and failure text stay in statics that sndfile_lib reads after load has run.
 */
#include "kits/sndfile_lib.h"

#ifdef DRUMRENDER_HAVE_SNDFILE

#include <iterator>
#include <mutex>

#include "common/dynlib.h"

namespace drumrender {

namespace {

constexpr const char* kFileNames[] = {"libsndfile.so.1", "libsndfile.so"};
#define DRUMRENDER_SNDFILE_NAME(name) #name,
constexpr const char* kSymbols[] = {DRUMRENDER_SNDFILE_FUNCTIONS(DRUMRENDER_SNDFILE_NAME)};
#undef DRUMRENDER_SNDFILE_NAME

std::once_flag loaded;
SndfileLib table;
bool usable = false;
std::string failure;

void load() {
  void* at[std::size(kSymbols)];
  // Returning normally counts as done for call_once, so a failed load is not tried again.
  if (load_shared_library({"libsndfile", kFileNames, "libsndfile1", kSymbols}, at, &failure) != 0) return;
  // Ends at 12: at[0] goes to sf_open, at[11] to sf_write_sync.
  size_t i = 0;
#define DRUMRENDER_SNDFILE_BIND(name) table.name = reinterpret_cast<decltype(table.name)>(at[i++]);
  DRUMRENDER_SNDFILE_FUNCTIONS(DRUMRENDER_SNDFILE_BIND)
#undef DRUMRENDER_SNDFILE_BIND
  usable = true;
}

}  // namespace

const SndfileLib* sndfile_lib(std::string* error) {
  std::call_once(loaded, load);
  if (usable) return &table;
  *error = failure;
  return nullptr;
}

}  // namespace drumrender

#endif
