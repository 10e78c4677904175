#include "render/render.h"

#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mix/mix.h"
#include "mix/scaled_mix.h"
#include "mix/slot_sinks.h"
#include "render/batch.h"
#include "render/pool.h"
#include "synth/noise.h"
#include "synth/voice_render.h"
#include "synth/voices.h"

namespace drumrender {

namespace {

constexpr uint32_t kTasksPerThread = 32;    // tasks per thread and batch, to even out the load
constexpr int64_t kMinTaskWork = 20000;     // below this a task costs more to hand out than to do
constexpr int64_t kWorkPerAsyncThread = 500000;   // work of a batch per worker while reading goes on
constexpr int64_t kWorkPerNewThread = 200000;     // work a thread started for a batch must find (starting costs ~50 us)
constexpr uint32_t kHitsTasksMadeHere = 256;  // batches up to this size get their tasks from the reading thread

struct Settings {
  bool read = false;
  int threads = 1;
  int64_t min_work = kParallelMinWork;
  uint32_t batch = kBatchHits;
};

Settings g_settings;
// Two batches: the threads render one while the reading thread fills the other.
Batch g_batches[2];
int g_filling = 0;              // the batch that takes new hits
bool g_batches_ready = false;
bool g_batches_unavailable = false;  // memory for them could not be had
int32_t g_batches_capacity = 0;      // the mix capacity their arrays were made for

// Whether the watch has hits mixed at once on the reading thread: while a window is
// replayed (only its slots are rendered), and in a buffer longer than drumrender's.
// Such a buffer is mapped and backed only where hits land; many threads touching its
// pages for the first time at once wait on the kernel's page-table locks far longer
// than they render (a 3-minute song's render took 2.4 times as long).
bool watched_at_once() { return mix_watch != nullptr && (mix_watch->replay || mix_capacity > kMixSlots); }

// A whole decimal number in 0 .. limit (larger values give limit); -1 when the
// text is missing or not such a number.
int64_t env_number(const char* name, int64_t limit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return -1;
  int64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = std::min<int64_t>(limit, value * 10 + (*c - '0'));
  }
  return value;
}

// The online CPUs this process may run on (fewer under taskset or a container's
// CPU set, where one thread per online CPU would only queue up).
long usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::min<long>(CPU_COUNT(&set), sysconf(_SC_NPROCESSORS_ONLN));
  }
  return sysconf(_SC_NPROCESSORS_ONLN);
}

void read_settings() {
  if (g_settings.read) return;
  g_settings = Settings{};
  g_settings.read = true;
  g_settings.threads = static_cast<int>(std::clamp<long>(usable_cpus(), 1, kMaxThreads));
  const int64_t threads = env_number("DRUMRENDER_THREADS", kMaxThreads);
  if (threads >= 1) g_settings.threads = static_cast<int>(threads);
  const int64_t work = env_number("DRUMRENDER_PARALLEL_WORK", INT64_MAX / 16);
  if (work >= 0) g_settings.min_work = work;
  const int64_t batch = env_number("DRUMRENDER_BATCH", kBatchHits);
  if (batch >= 1) g_settings.batch = static_cast<uint32_t>(batch);
}

void free_batches() {
  for (Batch& b : g_batches) {
    std::free(b.hits);
    std::free(b.lens);
    std::free(b.spans);
    std::free(b.tasks);
    std::free(b.stripe_index);
    std::free(b.fills);
    b = Batch{};
  }
  g_filling = 0;
  g_batches_ready = false;
}

// The batches' arrays for the mix capacity in force (made again when it changed:
// only between runs, with nothing pending). Their sizes grow with the stripes, but
// large blocks take pages only as far as they are used.
bool batches_ready() {
  if (g_batches_capacity != mix_capacity) {
    wait_in_flight(g_settings.threads - 1);  // no worker may still read them
    free_batches();
    g_batches_unavailable = false;
    g_batches_capacity = mix_capacity;
  }
  if (g_batches_ready) return true;
  if (g_batches_unavailable) return false;
  const int32_t stripes = mix_stripes();
  const auto bytes = [](size_t each, int64_t count) { return each * static_cast<size_t>(count); };
  bool ok = true;
  for (Batch& b : g_batches) {
    b.hits = static_cast<PendingHit*>(std::malloc(sizeof(PendingHit) * kBatchHits));
    b.lens = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * kBatchHits));
    b.spans = static_cast<StripeSpan*>(std::malloc(bytes(sizeof(StripeSpan), batch_spans_size(stripes))));
    b.tasks = static_cast<Task*>(std::malloc(bytes(sizeof(Task), batch_tasks_size(stripes))));
    b.stripe_index = static_cast<uint32_t*>(std::malloc(bytes(sizeof(uint32_t), batch_stripe_index_size(stripes))));
    b.fills = static_cast<TableFill*>(std::malloc(sizeof(TableFill) * kBatchFills));
    ok = ok && b.hits != nullptr && b.lens != nullptr && b.spans != nullptr && b.tasks != nullptr &&
         b.stripe_index != nullptr && b.fills != nullptr;
  }
  if (!ok) {
    free_batches();
    g_batches_unavailable = true;
    return false;
  }
  g_batches_ready = true;
  return true;
}

// Whether the batches are ready for the capacity in force (hits may be pending).
bool batches_fit() { return g_batches_ready && g_batches_capacity == mix_capacity; }

// Hands the filling batch over: rendered here when it is little work (or there are
// no threads), otherwise to the workers, and the other batch starts filling. With
// `join` the reading thread takes tasks too and returns only when all are added.
void hand_over(bool join) {
  Batch& batch = g_batches[g_filling];
  const uint32_t n = batch.size;
  if (n == 0) {
    if (join) wait_in_flight(g_settings.threads - 1);
    return;
  }
#if defined(__x86_64__)
  _mm_sfence();  // the streaming stores of store_pending are seen before anything later
#endif
  // Each hit reaches the slots at or above every length set after it.
  int32_t floor = 0;
  uint32_t len = batch.lens_size;
  int64_t total = 0;
  for (uint32_t h = n; h-- > 0;) {
    PendingHit& p = batch.hits[h];
    while (len > p.lens_before) floor = std::max(floor, batch.lens[--len]);
    const SlotRange in = hit_slots(p.start, p.count);
    p.lo = static_cast<int32_t>(std::max<int64_t>(in.lo, floor));
    total += hit_work(p, hi_of(p) - p.lo);
  }
  total += int64_t{batch.fill_parts} * kFillPart * kFillEntryCost;
  batch.size = 0;
  batch.lens_size = 0;
  batch.spans_bound = 0;
  batch.work_bound = 0;

  // A batch handed over while the reading thread reads on needs only as many workers
  // as keep pace with it; more would only burn cores (and lower their clock).
  int taking = g_settings.threads - 1;
  if (!join) taking = static_cast<int>(std::clamp<int64_t>(total / kWorkPerAsyncThread, 1, taking));
  const bool parallel = g_settings.threads > 1 && total >= g_settings.min_work;
  // Workers for a batch the reading thread joins are started at once: each new one
  // helps with the batch before it, if that is still going, and then with this one.
  if (parallel && join) ensure_workers(static_cast<int>(std::clamp<int64_t>(total / kWorkPerNewThread, 1, taking)));
  // The batch before this one may still be adding into the mix.
  wait_in_flight(g_settings.threads - 1);
  if (!parallel || ensure_workers(join ? 1 : taking) == 0) {
    render_batch_here(batch, n);
    batch.fills_size = 0;
    batch.fill_parts = 0;
    return;
  }
  const int64_t threads = taking + (join ? 1 : 0);
  const int64_t target = std::max<int64_t>(kMinTaskWork, total / (threads * kTasksPerThread));
  // The tasks of a small batch, or of one the reading thread joins anyway, are made
  // here at once (the workers start on them without a hop); a large one's, while
  // reading goes on, by the first thread that joins it.
  const bool make_here = join || n <= kHitsTasksMadeHere;
  batch.watch = mix_watch;
  uint32_t fill_tasks = 0;
  const uint32_t task_count = make_here ? make_tasks(batch, n, target, &fill_tasks) : 0;
  open_batch_job(batch, n, target, task_count, fill_tasks, make_here, taking);
  // The other batch's job was closed above (wait_in_flight), so it is free to fill.
  g_filling = 1 - g_filling;
  g_batches[g_filling].fills_size = 0;
  g_batches[g_filling].fill_parts = 0;
  if (join) wait_in_flight(g_settings.threads - 1);
}

// Writes a hit into a batch. The batch was last read by the workers, whose caches
// hold its lines: a plain store would first fetch each line back, and the reading
// thread would stall on those fetches; streaming stores write whole lines without
// fetching them (hand_over fences them before the batch is handed over).
inline void store_pending(PendingHit* to, const PendingHit& p) {
#if defined(__x86_64__)
  uint64_t words[sizeof(PendingHit) / 8];
  std::memcpy(words, &p, sizeof words);
  auto* out = reinterpret_cast<long long*>(to);
  for (size_t i = 0; i < sizeof words / 8; ++i) _mm_stream_si64(out + i, static_cast<long long>(words[i]));
#else
  *to = p;
#endif
}

// A synthesized hit as a pending one (the bytes a PendingHit leaves unused are zero,
// so that every hit is written with the same bytes).
PendingHit pending_synth(const SynthHit& hit) {
  PendingHit p;
  std::memset(&p, 0, sizeof p);
  p.v = hit.v;
  p.noise = hit.noise;
  p.data = hit.table;
  p.start = hit.start;
  p.count = hit.count;
  p.kind = static_cast<uint8_t>(hit.kind);
  return p;
}

// A sample hit as a pending one: its values, count and volume, and no noise.
PendingHit pending_sample(int32_t start, const int16_t* values, int32_t count, double volume) {
  PendingHit p;
  std::memset(&p, 0, sizeof p);
  p.v = volume;
  p.data = values;
  p.start = start;
  p.count = count;
  p.kind = kSampleHit;
  return p;
}

// Adds hit p, reaching the slots `in`, to the filling batch. Hands the batch over when
// it is full, and also as soon as it holds enough work for the threads while none
// of them is busy, so that rendering starts while the score is still being read
// (and a score with costly lines early on, say first uses of its samples and
// tables, does not leave the threads idle until its end).
void add_pending(PendingHit p, SlotRange in) {
  Batch& batch = g_batches[g_filling];
  p.lens_before = batch.lens_size;
  batch.last_lens_before = p.lens_before;  // the hits are written for the workers, not read back here
  store_pending(batch.hits + batch.size++, p);
  batch.spans_bound += (in.hi - 1) / kStripeSlots - in.lo / kStripeSlots + 1;
  batch.work_bound += hit_work(p, in.hi - in.lo);
  if (batch.size >= g_settings.batch || batch.spans_bound > kBatchSpanLimit ||
      (batch.work_bound >= g_settings.min_work && !batch_in_flight())) {
    hand_over(false);
  }
}

// Has the filling batch fill a table just made before any of its hits renders
// (the hit that made it joins the same batch next).
void add_fill(VoiceKind kind, int32_t count, double* values) {
  const int64_t length = voice_table_length(kind, count);
  const auto parts = static_cast<uint32_t>((length + kFillPart - 1) / kFillPart);
  if (g_batches[g_filling].fills_size == kBatchFills || g_batches[g_filling].fill_parts + parts > kBatchFillParts) {
    hand_over(false);
  }
  Batch& batch = g_batches[g_filling];
  batch.fills[batch.fills_size++] = TableFill{kind, count, values, length};
  batch.fill_parts += parts;
  batch.work_bound += length * kFillEntryCost;
}
}  // namespace

void render_synth_hit(VoiceKind kind, int32_t start, int32_t count, double v) {
  if (count <= 0) return;
  read_settings();
  if (g_settings.threads <= 1 || watched_at_once() || !batches_ready()) {
    render_finish();
    if (voice_tables_over_limit()) voice_tables_trim();
    synth_hit(kind, start, count, v);
    return;
  }
  const SlotRange in = hit_slots(start, count);
  if (in.lo == in.hi) {
    noise_skip(hit_draws(kind, count));
    return;
  }
  // Dropping tables frees what pending hits may read, so they are rendered first.
  if (voice_tables_over_limit()) {
    render_finish();
    voice_tables_trim();
  }
  double* fill = nullptr;
  const VoiceTable* table = voice_table_unfilled(kind, count, &fill);
  if (fill != nullptr) add_fill(kind, count, fill);
  const SynthHit hit{kind, start, count, v, noise_state, table};
  noise_skip(hit_draws(kind, count));
  add_pending(pending_synth(hit), in);
}

void render_sample_hit(int32_t start, const int16_t* values, int32_t count, double volume) {
  // A hit that reaches no slot adds nothing and needs no order with anything.
  const SlotRange in = hit_slots(start, count);
  if (in.lo == in.hi) return;
  // With nothing pending and no thread on the mix, the hit is mixed at once: a score
  // of sample hits alone never makes a batch (or reads the settings). A watched mix
  // of drumrender's buffer sums every value exactly, which costs more than mixing
  // it: its sample hits take the batches, and so the threads, whatever is pending.
  const bool watched = mix_watch != nullptr && !watched_at_once();
  if (watched) read_settings();
  const bool batched = watched ? g_settings.threads > 1 && batches_ready() : batches_fit();
  if (!batched || watched_at_once() || (!watched && g_batches[g_filling].size == 0 && !batch_in_flight())) {
    render_finish();
    mix_scaled(start, values, count, volume);
    return;
  }
  add_pending(pending_sample(start, values, count, volume), in);
}

void render_len(int32_t length) {
  set_output_length(length);
  // The clear writes the mix itself, so no thread may be adding into it meanwhile.
  wait_in_flight(g_settings.threads - 1);
  clear_mix();
  // Pending hits now reach only the slots at or above the new length.
  Batch& batch = g_batches[g_filling];
  if (batch.size == 0) return;
  // Lengths with no hit between them act as their largest.
  if (batch.lens_size > batch.last_lens_before) {
    batch.lens[batch.lens_size - 1] = std::max(batch.lens[batch.lens_size - 1], output_length);
    return;
  }
  batch.lens[batch.lens_size++] = output_length;
}

void render_finish() {
  if (batches_fit()) hand_over(true);
}

int render_threads() {
  read_settings();
  return g_settings.threads;
}

void render_reset() {
  wait_in_flight(g_settings.threads - 1);
  for (Batch& b : g_batches) {
    b.size = 0;
    b.lens_size = 0;
    b.spans_bound = 0;
    b.work_bound = 0;
    b.fills_size = 0;
    b.fill_parts = 0;
  }
  g_settings.read = false;
  voice_tables_reset();
}

}  // namespace drumrender
