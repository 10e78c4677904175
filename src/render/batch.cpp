#include "render/batch.h"

#include <sched.h>

#include <atomic>
#include <cstring>

#include "mix/scaled_mix.h"

namespace drumrender {

namespace {

// One cache line per lock, so that threads taking different stripes do not contend.
// A fixed table: its pages are touched only as far as the stripes in use reach.
struct alignas(64) StripeLock {
  std::atomic_flag flag;
};
StripeLock g_stripe_locks[kStripeLocks];

std::atomic_flag& stripe_lock(int32_t stripe) { return g_stripe_locks[stripe % kStripeLocks].flag; }

void lock_stripe(int32_t stripe) {
  std::atomic_flag& flag = stripe_lock(stripe);
  while (flag.test_and_set(std::memory_order_acquire)) {
    while (flag.test(std::memory_order_relaxed)) sched_yield();
  }
}

void unlock_stripe(int32_t stripe) { stripe_lock(stripe).clear(std::memory_order_release); }

// Adds the slots lo <= j < hi of a pending hit into slots[j - first].
void render_pending(const PendingHit& p, int64_t lo, int64_t hi, int16_t* slots, int64_t first) {
  if (is_sample(p)) {
    mix_scaled_slots(slots, first, p.start, static_cast<const int16_t*>(p.data), p.count, p.v, lo, hi);
    return;
  }
  SlotSink sink{slots, first};
  render_hit_slots(synth_of(p), lo, hi, sink);
}

// Adds the values of the slots lo <= j < hi of a pending hit, whole, into sums[j - first].
void render_pending(const PendingHit& p, int64_t lo, int64_t hi, int64_t* sums, int64_t first) {
  if (is_sample(p)) {
    mix_scaled_wide_slots(sums, first, p.start, static_cast<const int16_t*>(p.data), p.count, p.v, lo, hi);
    return;
  }
  WideSink sink{sums, first};
  render_hit_slots(synth_of(p), lo, hi, sink);
}

// A stripe is one block of the watch's carry marks, so that the marks of a stripe
// are written only under its lock.
static_assert(kStripeSlots == kWatchBlockSlots);

// Renders the task's spans into scratch (zeroed first), which stands for the slots
// of the task's stripe from its first on; returns the slots they reached.
template <typename Slot>
SlotRange render_spans(const Batch& batch, const Task& task, Slot* scratch) {
  // In 64 bits: the last stripe of the largest buffer ends past INT32_MAX.
  const int64_t base = int64_t{task.stripe} * kStripeSlots;
  const auto end = static_cast<int32_t>(std::min<int64_t>(mix_capacity, base + kStripeSlots));
  std::memset(scratch, 0, sizeof(Slot) * static_cast<size_t>(end - base));
  int32_t lo = end;
  auto hi = static_cast<int32_t>(base);
  for (uint32_t k = task.first; k < task.end; ++k) {
    const StripeSpan& span = batch.spans[k];
    render_pending(batch.hits[span.hit], span.lo, span.hi, scratch, base);
    lo = std::min(lo, span.lo);
    hi = std::max(hi, span.hi);
  }
  return {lo, hi};
}

}  // namespace

// The slots the spans reached are added under the stripe's lock, so that a stripe's
// lock and slots are taken once per task, not once per hit.
void run_task(const Batch& batch, const Task& task, int16_t* scratch) {
  const SlotRange reached = render_spans(batch, task, scratch);
  const auto lo = static_cast<int32_t>(reached.lo);
  const auto hi = static_cast<int32_t>(reached.hi);
  if (lo >= hi) return;
  const int64_t base = int64_t{task.stripe} * kStripeSlots;
  lock_stripe(task.stripe);
  auto* slots = reinterpret_cast<uint16_t*>(mix_buffer);
  const auto* add = reinterpret_cast<const uint16_t*>(scratch);  // add[j - base] is slot j's
  for (int32_t j = lo; j < hi; ++j) slots[j] = static_cast<uint16_t>(slots[j] + add[j - base]);
  unlock_stripe(task.stripe);
}

void run_task(const Batch& batch, const Task& task, int64_t* sums) {
  const SlotRange reached = render_spans(batch, task, sums);
  const auto lo = static_cast<int32_t>(reached.lo);
  const auto hi = static_cast<int32_t>(reached.hi);
  if (lo >= hi) return;
  const int64_t base = int64_t{task.stripe} * kStripeSlots;
  MixWatch& watch = *batch.watch;
  // Slots [lo, window_lo) and [window_hi, hi) lie outside the window of wide sums.
  const int32_t window_lo = static_cast<int32_t>(std::clamp<int64_t>(watch.wide_lo, lo, hi));
  const int32_t window_hi = static_cast<int32_t>(std::clamp<int64_t>(watch.wide_hi, window_lo, hi));
  lock_stripe(task.stripe);
  // Unsigned, as watch_add adds, so that even billions of hits on one slot stay defined.
  for (int32_t j = window_lo; j < window_hi; ++j) {
    int64_t& sum = watch.wide[j - watch.wide_lo];
    sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(sums[j - base]));
  }
  bool carried = false;
  for (const SlotRange part : {SlotRange{lo, window_lo}, SlotRange{window_hi, hi}}) {
    for (int64_t j = part.lo; j < part.hi; ++j) {
      int16_t& slot = mix_buffer[j];
      // A task's sum is at most kBatchHits values of 32 bits: far inside 64 bits.
      const int64_t sum = int64_t{slot} + sums[j - base];
      slot = low16(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum))));
      carried = carried || sum != slot;
    }
  }
  if (carried && watch.carried != nullptr) watch.carried[task.stripe] = 1;
  unlock_stripe(task.stripe);
}

void fill_part(const TableFill& fill, uint32_t part) {
  const int64_t first = int64_t{part} * kFillPart;
  // The last part stops at the table's length: with 2500 entries, part 2 covers 2048 to 2499.
  fill_voice_table_part(fill.kind, fill.count, fill.values, first, std::min(fill.length, first + kFillPart));
}

void render_batch_here(const Batch& batch, uint32_t n) {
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
    } else if (p.lo >= mix_watch->wide_lo && hi <= mix_watch->wide_hi) {
      WideSink sink{mix_watch->wide, mix_watch->wide_lo};  // what add_to_mix does there, inline
      render_hit_slots(synth_of(p), p.lo, hi, sink);
    } else {
      WatchSink sink{mix_watch};
      render_hit_slots(synth_of(p), p.lo, hi, sink);
    }
  }
}

uint32_t make_tasks(Batch& batch, uint32_t n, int64_t target, uint32_t* fill_tasks) {
  // The stripes counted and walked, first .. first + reached - 1: all of them, or,
  // in a buffer of many, those from the first the hits reach to the last (a long
  // buffer's batch covers a few of its stripes, and a pass over the hits costs less
  // than walking the others).
  int32_t first_stripe = 0;
  int32_t last_stripe = mix_stripes() - 1;
  if (last_stripe >= kStripesWalkedWhole) {
    first_stripe = INT32_MAX;
    last_stripe = -1;
    for (uint32_t h = 0; h < n; ++h) {
      const PendingHit& p = batch.hits[h];
      const int32_t hi = hi_of(p);
      if (p.lo >= hi) continue;
      first_stripe = std::min(first_stripe, p.lo / kStripeSlots);
      last_stripe = std::max(last_stripe, (hi - 1) / kStripeSlots);
    }
  }
  const int32_t reached = last_stripe >= first_stripe ? last_stripe - first_stripe + 1 : 0;
  // first_of[s] .. first_of[s + 1] - 1 are the spans of stripe first_stripe + s.
  uint32_t* const first_of = batch.stripe_index;
  uint32_t* const next = batch.stripe_index + reached + 1;
  std::fill(first_of, first_of + reached + 1, 0U);
  for (uint32_t h = 0; h < n; ++h) {
    const PendingHit& p = batch.hits[h];
    const int32_t hi = hi_of(p);
    if (p.lo >= hi) continue;
    for (int32_t s = p.lo / kStripeSlots; s <= (hi - 1) / kStripeSlots; ++s) ++first_of[s - first_stripe + 1];
  }
  for (int32_t s = 0; s < reached; ++s) first_of[s + 1] += first_of[s];
  std::copy(first_of, first_of + reached, next);
  for (uint32_t h = 0; h < n; ++h) {
    const PendingHit& p = batch.hits[h];
    const int32_t p_hi = hi_of(p);
    if (p.lo >= p_hi) continue;
    for (int32_t s = p.lo / kStripeSlots; s <= (p_hi - 1) / kStripeSlots; ++s) {
      // In 64 bits: the last stripe of the largest buffer ends past INT32_MAX.
      const auto lo = static_cast<int32_t>(std::max<int64_t>(p.lo, int64_t{s} * kStripeSlots));
      const auto hi = static_cast<int32_t>(std::min<int64_t>(p_hi, (int64_t{s} + 1) * kStripeSlots));
      batch.spans[next[s - first_stripe]++] = StripeSpan{h, lo, hi};
    }
  }
  uint32_t count = 0;
  for (uint32_t f = 0; f < batch.fills_size; ++f) {
    const int64_t length = batch.fills[f].length;
    for (int64_t part = 0; part * kFillPart < length; ++part) {
      const int64_t work = std::min(kFillPart, length - part * kFillPart) * kFillEntryCost;
      batch.tasks[count++] = Task{f, static_cast<uint32_t>(part), kTablePart, work};
    }
  }
  *fill_tasks = count;
  for (int32_t s = 0; s < reached; ++s) {
    const int32_t stripe = first_stripe + s;
    uint32_t first = first_of[s];
    int64_t work = 0;
    for (uint32_t k = first_of[s]; k < first_of[s + 1]; ++k) {
      const StripeSpan& span = batch.spans[k];
      work += hit_work(batch.hits[span.hit], span.hi - span.lo);
      if (work >= target) {
        batch.tasks[count++] = Task{first, k + 1, stripe, work};
        first = k + 1;
        work = 0;
      }
    }
    if (first < first_of[s + 1]) batch.tasks[count++] = Task{first, first_of[s + 1], stripe, work};
  }
  // Longest first, so that the last tasks taken are short and the threads finish together.
  std::sort(batch.tasks + *fill_tasks, batch.tasks + count, [](const Task& a, const Task& b) { return a.work > b.work; });
  return count;
}

}  // namespace drumrender
