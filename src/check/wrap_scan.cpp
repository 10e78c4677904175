// Wrap scan (see wrap_scan.h).
#include "check/wrap_scan.h"

#include <algorithm>
#include <new>

namespace drumrender {

namespace {

constexpr int64_t kInt16High = 32767;
constexpr int64_t kInt16Low = -32768;

// The spans being gathered, window after window in slot order.
struct SpanList {
  std::vector<WrapSpan>* spans;
  int64_t* dropped;
  bool open = false;
  WrapSpan span{};

  void close() {
    if (!open) return;
    // The cap counts whatever the caller's vector already holds; beyond it a span is only tallied.
    if (spans->size() < kMaxWrapSpans) {
      spans->push_back(span);
    } else {
      ++*dropped;
    }
    open = false;
  }

  void wrapped(int64_t slot, int64_t sum) {
    const int64_t magnitude = sum < 0 ? -sum : sum;
    // Slots must arrive in ascending order. The gap is measured from the last wrapped slot, not
    // the first: after one at 1000, slot 5410 still extends the span and 5411 starts a new one.
    if (open && slot - span.last <= kWrapMergeSlots) {
      span.last = static_cast<int32_t>(slot);
      span.peak = std::max(span.peak, magnitude);
      return;
    }
    close();
    span = WrapSpan{static_cast<int32_t>(slot), static_cast<int32_t>(slot), magnitude, 0, {}};
    open = true;
  }
};

// Reads the wrapped slots of [lo, hi) from the window's sums.
void scan_window(const MixWatch& w, int64_t lo, int64_t hi, SpanList* list) {
  for (int64_t i = lo; i < hi; ++i) {
    const int64_t sum = w.wide[i - w.wide_lo];
    if (sum < kInt16Low || sum > kInt16High) list->wrapped(i, sum);
  }
}

}  // namespace

int wrap_scan_begin(WrapScan* scan, int64_t capacity, int64_t window_slots) {
  if (window_slots <= 0) window_slots = kWideWindowSlots;
  // Rounds down to whole blocks, but never below one: with 4096-slot blocks, 10000 becomes 8192
  // and 100 becomes 4096.
  window_slots = std::max<int64_t>(kWatchBlockSlots, window_slots / kWatchBlockSlots * kWatchBlockSlots);
  scan->capacity = capacity;
  scan->window_slots = window_slots;
  const int64_t first = std::min(capacity, window_slots);
  const int64_t blocks = (capacity + kWatchBlockSlots - 1) / kWatchBlockSlots;
  try {
    scan->wide.assign(static_cast<size_t>(first), 0);
    scan->carried.assign(static_cast<size_t>(blocks), 0);
  } catch (const std::bad_alloc&) {
    scan->wide = {};
    scan->carried = {};
    return -1;
  }
  // The watch holds raw pointers into both vectors and mix_watch points into scan, so scan must
  // not move, nor either vector be resized, before wrap_scan_end.
  scan->watch = MixWatch{scan->wide.data(), 0, first, scan->carried.data(), false};
  mix_watch = &scan->watch;
  return 0;
}

void wrap_scan_end(WrapScan* scan) {
  if (mix_watch == &scan->watch) mix_watch = nullptr;
  scan->wide = {};
  scan->carried = {};
}

// Expects the watch as wrap_scan_begin left it, with wide_lo at 0; a refill moves the window, so a
// second call needs a fresh begin.
bool find_wrap_spans(WrapScan* scan, int64_t length, WindowFill fill, void* context, std::vector<WrapSpan>* spans,
                     int64_t* dropped) {
  MixWatch& w = scan->watch;
  length = std::min(length, scan->capacity);
  SpanList list{spans, dropped};
  const int64_t first_end = std::min(length, w.wide_hi);
  scan_window(w, 0, first_end, &list);
  bool complete = true;
  // Past the first window, only stretches that hold a carried block can wrap.
  for (int64_t block = w.wide_hi / kWatchBlockSlots; block * kWatchBlockSlots < length; ++block) {
    if (scan->carried[static_cast<size_t>(block)] == 0) continue;
    const int64_t lo = block * kWatchBlockSlots;
    const int64_t hi = std::min(length, lo + scan->window_slots);
    w.wide_lo = lo;
    w.wide_hi = hi;
    w.replay = true;
    std::fill(scan->wide.begin(), scan->wide.end(), 0);
    if (scan->wide.size() < static_cast<size_t>(hi - lo) || !fill(context, &w)) {
      complete = false;
      break;
    }
    scan_window(w, lo, hi, &list);
    // The loop's increment then resumes just after this window: one ending at slot 2097152 gives
    // 511 here, and block 512 is tested next.
    block = (hi - 1) / kWatchBlockSlots;
  }
  // A span is stored only once a distant wrap follows it, so the last is still pending; staying
  // open between windows also joins wraps across their edge.
  list.close();
  return complete;
}

}  // namespace drumrender
