/*
 * Expands one macro list of libarchive functions into names to look up and table members to fill,
 * once per process, then hands out the table or the stored failure.
 */
#include "kits/archive_lib.h"

#ifdef DRUMRENDER_HAVE_LIBARCHIVE

#include <iterator>
#include <mutex>

#include "common/dynlib.h"

namespace drumrender {

namespace {

constexpr const char* kFileNames[] = {"libarchive.so.13", "libarchive.so"};
#define DRUMRENDER_ARCHIVE_NAME(name) #name,
constexpr const char* kSymbols[] = {DRUMRENDER_ARCHIVE_FUNCTIONS(DRUMRENDER_ARCHIVE_NAME)};
#undef DRUMRENDER_ARCHIVE_NAME

std::once_flag loaded;
ArchiveLib table;
bool usable = false;
std::string failure;

void load() {
  void* at[std::size(kSymbols)];
  // Returning normally still completes the call_once, so a failed load is not retried.
  if (load_shared_library({"libarchive", kFileNames, "libarchive13", kSymbols}, at, &failure) != 0) return;
  size_t i = 0;
// Both expansions share one order, so at[0] is archive_read_new.
#define DRUMRENDER_ARCHIVE_BIND(name) table.name = reinterpret_cast<decltype(table.name)>(at[i++]);
  DRUMRENDER_ARCHIVE_FUNCTIONS(DRUMRENDER_ARCHIVE_BIND)
#undef DRUMRENDER_ARCHIVE_BIND
  usable = true;
}

}  // namespace

const ArchiveLib* archive_lib(std::string* error) {
  std::call_once(loaded, load);
  if (usable) return &table;
  *error = failure;
  return nullptr;
}

}  // namespace drumrender

#endif
