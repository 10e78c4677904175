// Loading a shared library at run time: the first candidate name that opens is
// used, a library that opens under no name and one that lacks a symbol fail
// cleanly (every address null) with a message naming the library and its package.
#include "common/dynlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace drumtest {
namespace {

using drumrender::load_shared_library;
using drumrender::SharedLibrary;

TEST(SharedLibraryLoad, FirstNameThatOpensGivesEverySymbolOrNone) {
  struct Case {
    const char* rule;
    std::vector<const char*> names;
    std::vector<const char*> symbols;
    const char* error;  // "" when it loads
  };
  const Case cases[] = {
      {"the versioned name first", {"libm.so.6", "libdrumrender-absent.so"}, {"cos", "sin"}, ""},
      {"a later name when the first does not open", {"libdrumrender-absent.so.7", "libm.so.6"}, {"cos", "sin"}, ""},
      {"no name opens",
       {"libdrumrender-absent.so.7", "libdrumrender-absent.so"},
       {"cos"},
       "libabsent cannot be loaded (libdrumrender-absent.so.7: cannot open shared object file: No such file or "
       "directory): install the Debian package absent7"},
      {"one symbol missing fails them all",
       {"libm.so.6"},
       {"cos", "drumrender_absent_symbol", "sin"},
       "libabsent cannot be used (the library found has no drumrender_absent_symbol): install the Debian package "
       "absent7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<void*> addresses(c.symbols.size(), reinterpret_cast<void*>(1));
    std::string error;
    const int status = load_shared_library({"libabsent", c.names, "absent7", c.symbols}, addresses.data(), &error);
    EXPECT_EQ(error, c.error);
    if (*c.error != '\0') {
      EXPECT_EQ(status, -1);
      for (void* address : addresses) EXPECT_EQ(address, nullptr);
      continue;
    }
    ASSERT_EQ(status, 0);
    // The addresses are the functions named, in order.
    auto* const cosine = reinterpret_cast<double (*)(double)>(addresses[0]);
    auto* const sine = reinterpret_cast<double (*)(double)>(addresses[1]);
    ASSERT_NE(cosine, nullptr);
    ASSERT_NE(sine, nullptr);
    volatile double x = 0.25;  // the C library's own functions, not the compiler's folding
    EXPECT_EQ(cosine(x), std::cos(x));
    EXPECT_EQ(sine(x), std::sin(x));
  }
}

}  // namespace
}  // namespace drumtest
