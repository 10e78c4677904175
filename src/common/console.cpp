#include "common/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

namespace drumrender {

namespace {
std::FILE* g_console = nullptr;
bool g_console_terminal = false;
// Static, so it outlives every stream operation up to the process's end. Only the
// console's stream uses it.
char g_console_buffer[kStdoutBufferBytes];

// A memory stream has no descriptor (fileno -1) and is no terminal.
bool is_terminal(std::FILE* stream) {
  const int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace

std::FILE* console() { return g_console != nullptr ? g_console : stdout; }

void set_console(std::FILE* stream) {
  g_console = stream;
  g_console_terminal = is_terminal(console());
}

bool console_is_terminal() { return g_console_terminal; }

bool console_avoid_file(const char* path) {
  struct stat out {};
  struct stat file {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path, &file) != 0) return false;
  if (out.st_dev != file.st_dev || out.st_ino != file.st_ino) return false;
  set_console(stderr);
  return true;
}

void buffer_console() {
  std::FILE* stream = console();
  g_console_terminal = is_terminal(stream);
  if (!g_console_terminal) {
    std::setvbuf(stream, g_console_buffer, _IOFBF, sizeof g_console_buffer);
  } else if (stream != stdout) {
    // Standard error is unbuffered: a log there goes out a line at a time.
    std::setvbuf(stream, g_console_buffer, _IOLBF, sizeof g_console_buffer);
  }
}

int finish_console() {
  // ferror keeps a failure of any earlier, automatic flush.
  std::FILE* log = console();
  bool failed = false;
  if (log != stdout) failed = std::fflush(log) != 0 || std::ferror(log) != 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) failed = true;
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
