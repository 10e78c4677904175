/*
 * Cuts a batch of hits into tasks and adds their sound into the shared mix. make_tasks puts table
 * parts ahead of hit tasks; a thread then runs each through fill_part or run_task, and a stripe's
 * lock guards the slots it adds to. render_batch_here does the same work on one thread, with
 * neither tasks nor locks, so it must not overlap tasks that write to the mix.
 */
#include "render/batch.h"

#include <sched.h>

#include <atomic>
#include <cstring>

#include "mix/scaled_mix.h"

namespace drumrender {

namespace {

// One cache line per lock, so that threads taking different stripes do not contend.
struct alignas(64) StripeLock {
  std::atomic_flag flag;
};
StripeLock g_stripe_locks[kStripes];

void lock_stripe(int32_t stripe) {
  // Waiting threads only read the flag until it looks free, which keeps the cache line shared
  // instead of bouncing between them. The acquire pairs with the release in unlock_stripe, so the
  // next holder sees the slots already added.
  while (g_stripe_locks[stripe].flag.test_and_set(std::memory_order_acquire)) {
    while (g_stripe_locks[stripe].flag.test(std::memory_order_relaxed)) sched_yield();
  }
}

void unlock_stripe(int32_t stripe) { g_stripe_locks[stripe].flag.clear(std::memory_order_release); }

// Adds the slots lo <= j < hi of a pending hit into slots[j - first].
void render_pending(const PendingHit& p, int64_t lo, int64_t hi, int16_t* slots, int64_t first) {
  if (is_sample(p)) {
    mix_scaled_slots(slots, first, p.start, static_cast<const int16_t*>(p.data), p.count, p.v, lo, hi);
    return;
  }
  SlotSink sink{slots, first};
  render_hit_slots(synth_of(p), lo, hi, sink);
}

}  // namespace

// The slots the spans reached are added under the stripe's lock, so that a stripe's
// lock and slots are taken once per task, not once per hit.
void run_task(const Batch& batch, const Task& task, int16_t* scratch) {
  const int32_t base = task.stripe * kStripeSlots;
  // kStripes is rounded up, so the last stripe may be shorter than kStripeSlots.
  const int32_t end = std::min(kMixSlots, base + kStripeSlots);
  std::memset(scratch, 0, sizeof(int16_t) * static_cast<size_t>(end - base));
  // The range starts reversed, so the first span sets both ends; a task without slots leaves lo >=
  // hi and takes no lock.
  int32_t lo = end;
  int32_t hi = base;
  for (uint32_t k = task.first; k < task.end; ++k) {
    const StripeSpan& span = batch.spans[k];
    render_pending(batch.hits[span.hit], span.lo, span.hi, scratch, base);
    lo = std::min(lo, span.lo);
    hi = std::max(hi, span.hi);
  }
  if (lo >= hi) return;
  lock_stripe(task.stripe);
  auto* slots = reinterpret_cast<uint16_t*>(mix_buffer);
  const auto* add = reinterpret_cast<const uint16_t*>(scratch);  // add[j - base] is slot j's
  // Unsigned sums wrap modulo 65536: 40000 + 30000 gives 4464. Wrapping addition gives the same
  // total in any order, so the order in which tasks finish does not change the mix.
  for (int32_t j = lo; j < hi; ++j) slots[j] = static_cast<uint16_t>(slots[j] + add[j - base]);
  unlock_stripe(task.stripe);
}

void fill_part(const TableFill& fill, uint32_t part) {
  const int64_t first = int64_t{part} * kFillPart;
  // The last part stops at the table's length: with 2500 entries, part 2 covers 2048 to 2499.
  fill_voice_table_part(fill.kind, fill.count, fill.values, first, std::min(fill.length, first + kFillPart));
}

void render_batch_here(const Batch& batch, uint32_t n) {
  // Tables come first, since the hits below may read them.
  for (uint32_t f = 0; f < batch.fills_size; ++f) {
    const TableFill& fill = batch.fills[f];
    fill_voice_table_part(fill.kind, fill.count, fill.values, 0, fill.length);
  }
  for (uint32_t h = 0; h < n; ++h) {
    const PendingHit& p = batch.hits[h];
    const int32_t hi = hi_of(p);
    if (mix_watch == nullptr) {
      render_pending(p, p.lo, hi, mix_buffer, 0);
    } else if (is_sample(p)) {
      mix_scaled_reference_slots(p.start, static_cast<const int16_t*>(p.data), p.count, p.v, p.lo, hi);
    } else {
      MixSink sink;
      render_hit_slots(synth_of(p), p.lo, hi, sink);
    }
  }
}

uint32_t make_tasks(Batch& batch, uint32_t n, int64_t target, uint32_t* fill_tasks) {
  // A counting sort by stripe: spans of stripe s are counted in first_of[s + 1], and the running
  // sum turns counts 2, 0, 3 into starts 0, 2, 2 and end 5.
  uint32_t first_of[kStripes + 1] = {};
  for (uint32_t h = 0; h < n; ++h) {
    const PendingHit& p = batch.hits[h];
    const int32_t hi = hi_of(p);
    if (p.lo >= hi) continue;
    // hi is exclusive, so hi - 1 is the last slot reached; a hit ending exactly on a stripe border
    // adds no span beyond it.
    for (int32_t s = p.lo / kStripeSlots; s <= (hi - 1) / kStripeSlots; ++s) ++first_of[s + 1];
  }
  for (int32_t s = 0; s < kStripes; ++s) first_of[s + 1] += first_of[s];
  uint32_t next[kStripes];
  // next moves forward as spans are placed, while first_of keeps the borders for the task loop
  // below.
  std::copy(first_of, first_of + kStripes, next);
  for (uint32_t h = 0; h < n; ++h) {
    const PendingHit& p = batch.hits[h];
    const int32_t p_hi = hi_of(p);
    if (p.lo >= p_hi) continue;
    for (int32_t s = p.lo / kStripeSlots; s <= (p_hi - 1) / kStripeSlots; ++s) {
      const int32_t lo = std::max(p.lo, s * kStripeSlots);
      const int32_t hi = std::min(p_hi, (s + 1) * kStripeSlots);
      batch.spans[next[s]++] = StripeSpan{h, lo, hi};
    }
  }
  uint32_t count = 0;
  for (uint32_t f = 0; f < batch.fills_size; ++f) {
    const int64_t length = batch.fills[f].length;
    for (int64_t part = 0; part * kFillPart < length; ++part) {
      const int64_t work = std::min(kFillPart, length - part * kFillPart) * kFillEntryCost;
      // A 2500-entry table gives parts of 1024, 1024 and 452 entries, with work 51200, 51200 and
      // 22600.
      batch.tasks[count++] = Task{f, static_cast<uint32_t>(part), kTablePart, work};
    }
  }
  *fill_tasks = count;
  for (int32_t s = 0; s < kStripes; ++s) {
    uint32_t first = first_of[s];
    int64_t work = 0;
    for (uint32_t k = first_of[s]; k < first_of[s + 1]; ++k) {
      const StripeSpan& span = batch.spans[k];
      work += hit_work(batch.hits[span.hit], span.hi - span.lo);
      // With target 100, spans of work 60, 50 and 30 become tasks of 110 and 30. A span is not
      // split, so each task holds at least one and there are never more hit tasks than spans.
      if (work >= target) {
        batch.tasks[count++] = Task{first, k + 1, s, work};
        first = k + 1;
        work = 0;
      }
    }
    if (first < first_of[s + 1]) batch.tasks[count++] = Task{first, first_of[s + 1], s, work};
  }
  // Longest first, so that the last tasks taken are short and the threads finish together.
  std::sort(batch.tasks + *fill_tasks, batch.tasks + count, [](const Task& a, const Task& b) { return a.work > b.work; });
  return count;
}

}  // namespace drumrender
