// Whole-input reading for the verbs that need a file in memory (tab and MIDI
// import, the checker): reads a descriptor or stream to its end, up to a cap.
//
// Memory is bounded by the cap: an input longer than it (an endless pipe,
// /dev/zero) stops the read with "larger than 64 MiB" instead of growing without
// end. Failures return -1 with the reason in *reason (strerror, or the cap).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace drumrender {

// The most any verb reads into memory from one input.
constexpr size_t kMaxInputBytes = size_t{64} << 20;

// Reads all of fd into bytes (appended), at most cap bytes; 0, or -1 with *reason set.
int read_all_fd(int fd, std::string* bytes, std::string* reason, size_t cap = kMaxInputBytes);

// Reads all of stream into bytes (appended), at most cap bytes; 0, or -1 with *reason set.
int read_all_stream(std::FILE* stream, std::string* bytes, std::string* reason, size_t cap = kMaxInputBytes);

}  // namespace drumrender
