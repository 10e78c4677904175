#include "mix/mix.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/convert.h"

namespace drumrender {

// On a page boundary, so that whole pages of it can be handed back to the kernel.
MixRegion mix_region;
int32_t output_length = 0;
int current_fd = -1;
MixWatch* mix_watch = nullptr;

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

bool g_pages_ready = false;  // the buffer's pages are faulted in writable
bool g_pages_small = false;  // small pages were faulted into the region: it can no longer have its huge page
bool g_huge_asked = false;   // the region is marked for a huge page
size_t g_spare_used = 0;     // bytes of the spare room taken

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
  // Through the buffer's end, its last page goes too: the rest of it holds nothing
  // (and a page written here would keep the region from its huge page).
  size_t dropped = slots == static_cast<size_t>(kMixSlots) ? whole_pages(kMixBufferPageBytes) : whole_pages(bytes);
  if (dropped > 0 && madvise(static_cast<void*>(mix_buffer), dropped, MADV_DONTNEED) != 0) dropped = 0;
  if (dropped < bytes) {
    std::memset(reinterpret_cast<char*>(mix_buffer) + dropped, 0, bytes - dropped);
    g_pages_small = true;
  }
  if (dropped > 0) g_pages_ready = false;
}

}  // namespace

namespace {

// The watched part of a clear of slots [0, slots).
void clear_watched(int64_t slots) {
  MixWatch& w = *mix_watch;
  const int64_t wide_end = std::min(slots, w.wide_hi);
  if (wide_end > w.wide_lo) std::memset(w.wide, 0, sizeof(int64_t) * static_cast<size_t>(wide_end - w.wide_lo));
  // Only the blocks the clear covers whole forget their carries.
  if (!w.replay && w.carried != nullptr) std::memset(w.carried, 0, static_cast<size_t>(slots / kWatchBlockSlots));
}

}  // namespace

void watch_settle(const MixWatch& w) {
  const int64_t hi = std::min<int64_t>(w.wide_hi, kMixSlots);
  for (int64_t i = std::max<int64_t>(w.wide_lo, 0); i < hi; ++i) mix_buffer[i] = low16(static_cast<int32_t>(w.wide[i - w.wide_lo]));
}

void clear_mix() {
  if (output_length <= 0) return;
  const auto slots = static_cast<size_t>(std::min(output_length, kMixSlots));
  if (mix_watch != nullptr) {
    clear_watched(static_cast<int64_t>(slots));
    if (mix_watch->replay) return;
  }
  zero_slots(slots);
}

void prepare_mix_pages() {
  if (g_pages_ready) return;
  g_pages_ready = true;
  // Without the huge page these are small pages, and the region can no longer have it.
  if (!g_huge_asked) g_pages_small = true;
  const size_t pages = whole_pages(kMixBufferPageBytes);
  // A hint: on a kernel without it the pages are faulted in as they are used.
  if (pages > 0) madvise(static_cast<void*>(mix_buffer), pages, MADV_POPULATE_WRITE);
}

void ask_huge_mix_pages() {
#ifdef MADV_HUGEPAGE
  // Asked before anything of the region is faulted in: the first fault then takes
  // the huge page (where the kernel has one to give), which later faults share.
  if (!g_huge_asked && !g_pages_small) {
    g_huge_asked = true;
    madvise(static_cast<void*>(&mix_region), sizeof mix_region, MADV_HUGEPAGE);
  }
#endif
}

void* take_spare(size_t bytes) {
  constexpr size_t kAlign = 16;
  const size_t at = (g_spare_used + kAlign - 1) / kAlign * kAlign;
  if (at > kMixSpareBytes || bytes > kMixSpareBytes - at) return nullptr;
  // Without the huge page the loader faults these in as small pages.
  if (!g_huge_asked) g_pages_small = true;
  g_spare_used = at + bytes;
  return mix_region.spare + at;
}

bool in_spare(const void* p) {
  // Compared as integers: p may point anywhere.
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto first = reinterpret_cast<uintptr_t>(mix_region.spare);
  return at >= first && at - first < kMixSpareBytes;
}

size_t spare_taken() { return g_spare_used; }

void reset_spare() { g_spare_used = 0; }

void add_to_mix(int64_t index, int32_t value) {
  if (index < 0 || index >= kMixSlots) return;
  if (mix_watch != nullptr) {
    watch_add(*mix_watch, index, value);
    return;
  }
  int16_t& slot = mix_buffer[index];
  slot = low16(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(slot)) +
                                    static_cast<uint32_t>(value)));
}

void set_output_length(int32_t length) { output_length = std::clamp(length, int32_t{0}, kMixSlots); }

void mix_reset() {
  g_pages_ready = false;
  zero_slots(kMixSlots);
  output_length = 0;
  current_fd = -1;
  mix_watch = nullptr;
}

}  // namespace drumrender
