#include "common/console.h"

#include <cstdarg>
#include <cstdlib>

namespace drumrender {

namespace {
std::FILE* g_console = nullptr;
}

std::FILE* console() { return g_console != nullptr ? g_console : stdout; }

void set_console(std::FILE* stream) { g_console = stream; }

int say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // va_start above initialises args; the analyzer misses it through the builtin.
  const int written = std::vfprintf(console(), format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  return written;
}

void fatal_exit(int status) {
  std::fflush(console());
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace drumrender
