// Wrap scan: finds where the true sum of the mix leaves 16 bits, exactly, in memory
// bounded whatever the mix's length.
//
// While the score is carried out the mix is watched (mix_watch, mix/mix.h): the
// exact wide sums of a first window of slots are kept, and for every block of
// kWatchBlockSlots slots one byte says whether an add into it carried out of 16
// bits. A slot's true sum is its 16-bit value plus 65536 times its carries since its
// last clear, so it wraps only in a block that carried. Afterwards the spans of the
// first window are read from its sums; every later stretch that holds a carried
// block is filled again exactly by the caller (the score carried out once more with
// the watch in replay mode, which renders only that window's slots), window by
// window. A mix with no carry beyond the first window costs nothing more.
//
// Limits: the window holds at most kWideWindowSlots slots (8 MiB), the carries one
// byte per 4096 slots; wrapped slots closer than kWrapMergeSlots make one span and at
// most kMaxWrapSpans spans are kept (the rest are counted). Failures: begin returns
// -1 when the window cannot be had; a refill that fails stops the scan (the spans
// found so far stay, `complete` says so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mix/mix.h"

namespace drumrender {

constexpr int64_t kWideWindowSlots = int64_t{1} << 20;
// Wrapped slots closer than this (100 ms) are one span: a loud tone wraps at every
// peak of its wave, and one message per cycle would say nothing more.
constexpr int64_t kWrapMergeSlots = 4410;
constexpr size_t kMaxWrapSpans = 100000;

// A stretch of the output where the true sum leaves 16 bits and wraps.
struct WrapSpan {
  int32_t first;      // first slot
  int32_t last;       // last slot
  int64_t peak;       // largest magnitude of the true sum there
  int64_t hits = 0;   // hits sounding there (filled by the checker)
  std::vector<int64_t> lines;  // the first lines of those hits, in score order
};

struct WrapScan {
  MixWatch watch{};
  std::vector<int64_t> wide;
  std::vector<uint8_t> carried;
  int64_t capacity = 0;
  int64_t window_slots = 0;  // slots of a window: a multiple of kWatchBlockSlots
};

// Fills watch->wide with the exact true sums of slots [watch->wide_lo, watch->wide_hi)
// (replay mode set by the scan); false when it cannot.
using WindowFill = bool (*)(void* context, MixWatch* watch);

// Sets scan up for a mix of `capacity` slots, its first window at slot 0, and points
// mix_watch at it; window_slots 0 takes kWideWindowSlots. 0, or -1 out of memory.
int wrap_scan_begin(WrapScan* scan, int64_t capacity, int64_t window_slots = 0);

// Stops watching (mix_watch back to nullptr) and frees the scan's memory.
void wrap_scan_end(WrapScan* scan);

// The spans of slots [0, length), in order (at most kMaxWrapSpans; *dropped counts the
// rest); refills later windows through fill. True when every window was read.
bool find_wrap_spans(WrapScan* scan, int64_t length, WindowFill fill, void* context, std::vector<WrapSpan>* spans,
                     int64_t* dropped);

}  // namespace drumrender
