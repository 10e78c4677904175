// Batches of pending hits: how a batch holds its hits, cuts them into stripe spans
// and those into tasks, and how a task or a whole batch is rendered into the mix.
//
// The mix is cut into stripes of kStripeSlots slots, as many as its capacity
// needs (mix_stripes). A batch holds at most kBatchHits hits, kBatchSpanLimit
// stripe spans and one hit's more, and kBatchFills tables to fill in at most
// kBatchFillParts parts; the reading thread hands a batch over before any of these
// could pass (render.cpp), so its arrays, allocated for the capacity of the run
// (batch_spans_size and its kin), never overflow. A task renders its spans into
// private scratch (one stripe) and adds them into the mix once, under its stripe's
// lock, so tasks of one batch may run on any threads at once. The work figures are
// rough nanoseconds of one thread, used only to share the work out. Nothing here
// fails.
#pragma once

#include <algorithm>
#include <cstdint>

#include "mix/mix.h"
#include "mix/slot_sinks.h"
#include "render/render.h"
#include "synth/voice_render.h"
#include "synth/voice_tables.h"

namespace drumrender {

// The stripes of the mix buffer: its capacity in stripes, the last one maybe short.
inline int32_t mix_stripes() {
  return static_cast<int32_t>((int64_t{mix_capacity} + kStripeSlots - 1) / kStripeSlots);
}

// Stripe spans (a hit's slots within one stripe) per batch: a batch is handed over
// once its spans may pass kBatchSpanLimit, and its array holds that many and the
// spans of one more hit (at most mix_stripes()), so a batch of long hits stays as
// small as one of short ones. For the 10-second buffer that is kBatchSpans in all.
constexpr uint32_t kBatchSpans = 65536;
constexpr int32_t kStripesOf10s = (kMixSlots + kStripeSlots - 1) / kStripeSlots;
constexpr int64_t kBatchSpanLimit = kBatchSpans - kStripesOf10s;

// Locks of the stripes: one each up to this many stripes; beyond, stripes s and
// s + kStripeLocks share one (tasks of one batch seldom lie 4096 stripes apart), so
// the locks of any capacity take 256 KB at most.
constexpr int32_t kStripeLocks = 4096;

// Up to this many stripes make_tasks walks them all; in a buffer of more, only
// those its hits reach.
constexpr int32_t kStripesWalkedWhole = 2048;

constexpr uint8_t kSampleHit = 255;  // PendingHit::kind of a sample hit
// Tables a batch fills before its hits render: a hit's table is made when the
// reading thread meets its count the second time, and filled by the threads of the
// batch that holds that hit (in parts, so that a long one is filled by several), not
// by the reading thread, which reads on.
constexpr int64_t kFillPart = 1024;            // table entries per task (about 50 us of a kick's)
constexpr int64_t kFillEntryCost = 50;         // rough nanoseconds of one entry
constexpr uint32_t kBatchFills = 64;           // tables a batch fills at most
constexpr uint32_t kBatchFillParts = 8192;     // and parts of them

// The entries a batch's arrays need for a buffer of `stripes` stripes: spans (and
// as many tasks, plus kBatchFillParts), and the index by stripe make_tasks sorts
// the spans with (2 x stripes + 1).
inline int64_t batch_spans_size(int32_t stripes) { return kBatchSpanLimit + stripes; }
inline int64_t batch_tasks_size(int32_t stripes) { return batch_spans_size(stripes) + kBatchFillParts; }
inline int64_t batch_stripe_index_size(int32_t stripes) { return 2 * int64_t{stripes} + 1; }

// A synthesized hit (the fields of its SynthHit) or a sample hit (start, count of
// values, volume v, values), in 40 bytes: a batch holds thousands of them.
struct PendingHit {
  double v;
  uint64_t noise;    // synthesized: the noise state before its first draw
  const void* data;  // synthesized: its VoiceTable or nullptr; sample: its values
  int32_t start;
  int32_t count;
  union {
    uint32_t lens_before;  // "len" notes made before this hit, while the batch fills
    int32_t lo;            // once it is handed over: the first slot the hit reaches
  };
  uint8_t kind;  // a VoiceKind, or kSampleHit
};
static_assert(sizeof(PendingHit) == 40);

// Whether p is a sample hit (else a synthesized one).
inline bool is_sample(const PendingHit& p) { return p.kind == kSampleHit; }

// The synthesized hit p holds.
inline SynthHit synth_of(const PendingHit& p) {
  return SynthHit{static_cast<VoiceKind>(p.kind), p.start, p.count, p.v, p.noise,
                  static_cast<const VoiceTable*>(p.data)};
}

// The end of the slots a handed-over hit reaches (lo is its start).
inline int32_t hi_of(const PendingHit& p) {
  return static_cast<int32_t>(std::max<int64_t>(hit_slots(p.start, p.count).hi, p.lo));
}

// A stripe span: the slots lo <= j < hi of one hit, all inside one stripe.
struct StripeSpan {
  uint32_t hit;
  int32_t lo;
  int32_t hi;
};

// Spans [first, end) of the batch's stripe spans, all in one stripe; or, with stripe
// kTablePart, part `end` of the batch's table fill number `first`.
struct Task {
  uint32_t first;
  uint32_t end;
  int32_t stripe;
  int64_t work;  // rough nanoseconds
};
constexpr int32_t kTablePart = -1;

// A table made for a hit of the batch, whose values the batch's first tasks fill.
struct TableFill {
  VoiceKind kind;
  int32_t count;
  double* values;
  int64_t length;
};

// Plain pointers and counts: nothing here has a destructor to run at exit. A cache
// line each: the reading thread updates the counts of one for every hit while the
// workers read the pointers of the other for every span.
struct alignas(64) Batch {
  PendingHit* hits = nullptr;
  uint32_t size = 0;
  int32_t* lens = nullptr;  // output lengths noted while hits were pending
  uint32_t lens_size = 0;
  int64_t spans_bound = 0;  // stripes the pending hits span, at most
  int64_t work_bound = 0;    // work of the pending hits, at most (before later lengths cut them)
  uint32_t last_lens_before = 0;  // lens_before of the last hit added
  StripeSpan* spans = nullptr;  // by stripe, filled when the batch is handed over
  Task* tasks = nullptr;
  uint32_t* stripe_index = nullptr;  // make_tasks' counts and places by stripe
  TableFill* fills = nullptr;  // tables to fill before any hit of the batch renders
  uint32_t fills_size = 0;
  uint32_t fill_parts = 0;     // their parts of kFillPart entries
  MixWatch* watch = nullptr;   // the watch the batch's hits are mixed under (not a replay), or nullptr
};

// Rough nanoseconds one thread spends on one slot of a synthesized hit.
inline int64_t slot_cost(const SynthHit& hit) {
  const bool table = hit.table != nullptr;
  switch (hit.kind) {
    case VoiceKind::kKick:
      return table ? 2 : 70;
    case VoiceKind::kSnare:
      return table ? 50 : 70;
    case VoiceKind::kClosedHat:
    case VoiceKind::kOpenHat:
      return table ? 10 : 30;
    case VoiceKind::kNone:
      return 0;
  }
  return 70;
}

// Rough nanoseconds one thread spends on `slots` slots of a pending hit; a sample
// hit's vectorised mixing takes about 0.4 ns a slot.
inline int64_t hit_work(const PendingHit& p, int64_t slots) {
  return is_sample(p) ? slots * 2 / 5 : slots * slot_cost(synth_of(p));
}

// Makes the batch's tasks: first one per part of each table it fills (*fill_tasks
// of them), then its n hits cut into stripe spans, one per stripe they reach, sorted
// by stripe, and the spans of each stripe into tasks of about `target` work (a pile
// of hits on a few slots becomes several tasks of one stripe), longest first;
// returns the number of tasks. Each hit's lo must be set (handed over). In a buffer
// of more than kStripesWalkedWhole stripes its work over the stripes goes only from
// the first stripe the hits reach to the last.
uint32_t make_tasks(Batch& batch, uint32_t n, int64_t target, uint32_t* fill_tasks);

// Renders the task's spans into scratch (kStripeSlots slots), then adds them into
// the mix under the stripe's lock.
void run_task(const Batch& batch, const Task& task, int16_t* scratch);

// The same for a batch mixed under a watch (batch.watch set): the spans' values are
// summed exactly into sums (kStripeSlots slots), then, under the stripe's lock,
// added into the watch's wide sums inside its window and into the 16-bit slots
// outside it, the slot's block marked carried where the sum leaves 16 bits. The
// wide sums and slots come out as the values added one by one leave them; a block
// is marked when its slots' sums may wrap (a true sum outside 16 bits always leaves
// them in some task's addition), which is all the wrap scan asks of the marks.
void run_task(const Batch& batch, const Task& task, int64_t* sums);

// Fills part `part` (kFillPart entries) of a table.
void fill_part(const TableFill& fill, uint32_t part);

// Renders the batch's tables and its n hits on the calling thread, straight into
// the mix (as add_to_mix adds while mix_watch is set).
void render_batch_here(const Batch& batch, uint32_t n);

}  // namespace drumrender
