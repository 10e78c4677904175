// How many pages of a mapping are resident (mincore): what a buffer really costs,
// as opposed to what it reserves.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drumtest {

// Resident pages of the page-aligned range [start, start + bytes); -1 when mincore fails.
inline int64_t resident_pages(const void* start, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(start), bytes, in.data()) != 0) return -1;
  int64_t count = 0;
  for (unsigned char c : in) count += c & 1;
  return count;
}

// The pages the slots [lo, hi) of a page-aligned buffer of 16-bit slots lie on.
inline int64_t pages_of_slots(int64_t lo, int64_t hi) {
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  return lo >= hi ? 0 : (2 * (hi - 1)) / page - (2 * lo) / page + 1;
}

}  // namespace drumtest
