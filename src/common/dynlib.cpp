#include "common/dynlib.h"

#include <dlfcn.h>

namespace drumrender {

int load_shared_library(const SharedLibrary& library, void** addresses, std::string* error) {
  for (size_t i = 0; i < library.symbols.size(); ++i) addresses[i] = nullptr;
  const std::string install = ": install the Debian package " + std::string(library.package);
  void* handle = nullptr;
  std::string first_reason;
  for (const char* name : library.file_names) {
    // RTLD_NOW: a dependency that cannot be resolved fails here, not in the middle of the work.
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* reason = ::dlerror();
    if (first_reason.empty()) first_reason = reason != nullptr ? reason : std::string(name) + ": cannot be opened";
  }
  if (handle == nullptr) {
    *error = std::string(library.title) + " cannot be loaded (" + first_reason + ")" + install;
    return -1;
  }
  for (size_t i = 0; i < library.symbols.size(); ++i) {
    ::dlerror();  // a symbol's value may be null, so failure is told by dlerror alone
    void* address = ::dlsym(handle, library.symbols[i]);
    if (address == nullptr && ::dlerror() != nullptr) {
      for (size_t j = 0; j < i; ++j) addresses[j] = nullptr;
      ::dlclose(handle);
      *error = std::string(library.title) + " cannot be used (the library found has no " + library.symbols[i] +
               ")" + install;
      return -1;
    }
    addresses[i] = address;
  }
  return 0;
}

}  // namespace drumrender
