// Whole-input reading, capped (see read_all.h).
#include "common/read_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drumrender {

namespace {

constexpr size_t kReadBlockBytes = 65536;
constexpr const char* kTooLarge = "larger than 64 MiB";

// Appends got bytes of block to bytes unless that passes cap; false (reason set) when it would.
bool append_capped(std::string* bytes, const char* block, size_t got, size_t cap, std::string* reason) {
  // The cap counts what bytes already holds, which must not exceed it or the subtraction wraps.
  // With cap 10 and 6 held, 4 more fit; 5 are refused whole.
  if (got > cap - bytes->size()) {
    *reason = kTooLarge;
    return false;
  }
  bytes->append(block, got);
  return true;
}

}  // namespace

int read_all_fd(int fd, std::string* bytes, std::string* reason, size_t cap) {
  char block[kReadBlockBytes];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *reason = std::strerror(errno);
      return -1;
    }
    // Only zero means the end: a pipe may return short blocks midway.
    if (got == 0) return 0;
    if (!append_capped(bytes, block, static_cast<size_t>(got), cap, reason)) return -1;
  }
}

int read_all_stream(std::FILE* stream, std::string* bytes, std::string* reason, size_t cap) {
  char block[kReadBlockBytes];
  // Cleared so that a stale value from an earlier call is not reported as the reason below.
  errno = 0;
  for (;;) {
    const size_t got = std::fread(block, 1, sizeof block, stream);
    if (!append_capped(bytes, block, got, cap, reason)) return -1;
    // fread comes up short only at the end or on an error, which ferror then tells apart.
    if (got < sizeof block) break;
  }
  if (std::ferror(stream)) {
    *reason = errno != 0 ? std::strerror(errno) : "read error";
    return -1;
  }
  return 0;
}

}  // namespace drumrender
