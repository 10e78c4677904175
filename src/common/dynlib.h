// Shared libraries loaded at run time: a program maps a library only when one of
// its features is first used, instead of the dynamic loader mapping it (and all it
// depends on) at every start, whatever the program is asked to do.
//
// A library is tried under each of its candidate names in order (its run-time
// soname first, then the unversioned name a development package installs); the
// first that opens is the one used, and every symbol asked for must be in it. A
// loaded library stays mapped until the process ends, so what was resolved from it
// stays valid. Not thread-safe on its own: a caller loads each library once, under
// std::call_once.
//
// Failure: -1 with a message naming the library, why it did not load (the dynamic
// loader's reason, or the symbol it lacks) and the Debian package to install; the
// addresses are then all null and nothing stays mapped.
#pragma once

#include <span>
#include <string>

namespace drumrender {

// One library as a program asks for it.
struct SharedLibrary {
  const char* title;                        // its name in messages ("libsndfile")
  std::span<const char* const> file_names;  // tried in order
  const char* package;                      // the Debian package holding it ("libsndfile1")
  std::span<const char* const> symbols;     // functions (or variables) to resolve
};

// Opens the library and stores symbols[i]'s address in addresses[i] (as many
// addresses as symbols); 0, or -1 with *error set and every address null.
int load_shared_library(const SharedLibrary& library, void** addresses, std::string* error);

}  // namespace drumrender
