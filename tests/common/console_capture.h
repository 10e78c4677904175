// Captures what the engine prints: points the console at a memory stream for the
// lifetime of the object and hands back the bytes printed so far.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.h"

namespace drumtest {

struct ConsoleCapture {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* stream = nullptr;

  ConsoleCapture() {
    stream = open_memstream(&buffer, &size);
    drumrender::set_console(stream);
  }
  ~ConsoleCapture() {
    drumrender::set_console(nullptr);
    std::fclose(stream);
    std::free(buffer);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything printed since the capture began (zero bytes included).
  std::string text() {
    std::fflush(stream);
    return std::string(buffer, size);
  }
};

}  // namespace drumtest
