#include "common/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

namespace drumrender {

namespace {
std::FILE* g_console = nullptr;
// Static, so it outlives every stream operation up to the process's end.
char g_stdout_buffer[kStdoutBufferBytes];
}  // namespace

std::FILE* console() { return g_console != nullptr ? g_console : stdout; }

void set_console(std::FILE* stream) { g_console = stream; }

void buffer_console() {
  if (::isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);
}

int finish_console() {
  // ferror keeps a failure of any earlier, automatic flush.
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (std::fclose(stdout) != 0) failed = true;
  return failed ? -1 : 0;
}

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

OutOfMemoryHandler out_of_memory_handler = nullptr;

void exit_out_of_memory() {
  if (out_of_memory_handler != nullptr) out_of_memory_handler();
  say("Error: memory allocation failed.\n");
  fatal_exit(kExitOutput);
}

}  // namespace drumrender
