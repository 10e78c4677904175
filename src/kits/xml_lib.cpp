/*
 * Resolves the listed XML functions and the address of one variable in a single lookup, then
 * publishes them through xml_lib. The first call does the work; usable decides between table and
 * error.
 */
#include "kits/xml_lib.h"

#ifdef DRUMRENDER_HAVE_LIBXML2

#include <iterator>
#include <mutex>

#include "common/dynlib.h"

namespace drumrender {

namespace {

constexpr const char* kFileNames[] = {"libxml2.so.2", "libxml2.so"};
// The functions, then the xmlFree variable (last).
#define DRUMRENDER_XML_NAME(name) #name,
constexpr const char* kSymbols[] = {DRUMRENDER_XML_FUNCTIONS(DRUMRENDER_XML_NAME) "xmlFree"};
#undef DRUMRENDER_XML_NAME

std::once_flag loaded;
XmlLib table;
bool usable = false;
std::string failure;

void load() {
  void* at[std::size(kSymbols)];
  if (load_shared_library({"libxml2", kFileNames, "libxml2", kSymbols}, at, &failure) != 0) return;
  // The six functions take at[0] to at[5], leaving i at 6 for xmlFree, which must stay last in
  // kSymbols.
  size_t i = 0;
#define DRUMRENDER_XML_BIND(name) table.name = reinterpret_cast<decltype(table.name)>(at[i++]);
  DRUMRENDER_XML_FUNCTIONS(DRUMRENDER_XML_BIND)
#undef DRUMRENDER_XML_BIND
  table.free_variable = static_cast<xmlFreeFunc*>(at[i]);
  usable = true;
}

}  // namespace

const XmlLib* xml_lib(std::string* error) {
  std::call_once(loaded, load);
  if (usable) return &table;
  *error = failure;
  return nullptr;
}

}  // namespace drumrender

#endif
