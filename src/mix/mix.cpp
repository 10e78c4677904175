#include "mix/mix.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/convert.h"

namespace drumrender {

// On a page boundary, so that whole pages of it can be handed back to the kernel.
alignas(kMixPageBytes) int16_t mix_buffer[kMixSlots];
int32_t output_length = 0;
int current_fd = -1;
int64_t* mix_wide = nullptr;

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

bool g_pages_ready = false;  // the buffer's pages are faulted in writable

// The whole pages of the first `bytes` bytes of the buffer; 0 where the system's
// page is not the size the buffer is aligned to.
size_t whole_pages(size_t bytes) {
  static const long page_bytes = sysconf(_SC_PAGESIZE);
  if (page_bytes != static_cast<long>(kMixPageBytes)) return 0;
  return bytes / kMixPageBytes * kMixPageBytes;
}

// Zeroes slots [0, slots) of the mix. The whole pages among them are handed back to
// the kernel (MADV_DONTNEED), which maps them again as zeros on their next use: a
// buffer nothing is mixed into then stays untouched, as it is at the start, and
// costs neither faults nor memory. The rest, and any page the kernel declines, is
// written with zeros.
void zero_slots(size_t slots) {
  const size_t bytes = slots * sizeof(int16_t);
  size_t dropped = whole_pages(bytes);
  if (dropped > 0 && madvise(static_cast<void*>(mix_buffer), dropped, MADV_DONTNEED) != 0) dropped = 0;
  std::memset(reinterpret_cast<char*>(mix_buffer) + dropped, 0, bytes - dropped);
  if (dropped > 0) g_pages_ready = false;
}

}  // namespace

void clear_mix() {
  if (output_length <= 0) return;
  const auto slots = static_cast<size_t>(std::min(output_length, kMixSlots));
  zero_slots(slots);
  if (mix_wide != nullptr) std::memset(mix_wide, 0, sizeof(int64_t) * slots);
}

void prepare_mix_pages() {
  if (g_pages_ready) return;
  g_pages_ready = true;
  const size_t pages = whole_pages(sizeof mix_buffer);
  // A hint: on a kernel without it the pages are faulted in as they are used.
  if (pages > 0) madvise(static_cast<void*>(mix_buffer), pages, MADV_POPULATE_WRITE);
}

void add_to_mix(int64_t index, int32_t value) {
  if (index < 0 || index >= kMixSlots) return;
  int16_t& slot = mix_buffer[index];
  slot = low16(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(slot)) +
                                    static_cast<uint32_t>(value)));
  // Unsigned, so that even billions of hits on one slot stay defined.
  if (mix_wide != nullptr) {
    mix_wide[index] = static_cast<int64_t>(static_cast<uint64_t>(mix_wide[index]) +
                                           static_cast<uint64_t>(int64_t{value}));
  }
}

void set_output_length(int32_t length) { output_length = std::clamp(length, int32_t{0}, kMixSlots); }

void mix_reset() {
  g_pages_ready = false;
  zero_slots(kMixSlots);
  output_length = 0;
  current_fd = -1;
  mix_wide = nullptr;
}

}  // namespace drumrender
