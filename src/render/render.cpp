#include "render/render.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/cpu.h"
#include "mix/mix.h"
#include "samples/playback.h"
#include "synth/noise.h"
#include "synth/voice_render.h"
#include "synth/voices.h"

namespace drumrender {

namespace {

constexpr int32_t kStripes = (kMixSlots + kStripeSlots - 1) / kStripeSlots;
constexpr uint32_t kTasksPerThread = 32;    // tasks per thread and batch, to even out the load
constexpr int64_t kMinTaskWork = 20000;     // below this a task costs more to hand out than to do
constexpr int64_t kWorkPerAsyncThread = 500000;   // work of a batch per worker while reading goes on
constexpr int64_t kWorkPerNewThread = 200000;     // work a thread started for a batch must find (starting costs ~50 us)
// Pieces (a hit's slots within one stripe) per batch: a batch is handed over before
// a hit could pass this, so a batch of long hits stays as small as one of short ones.
constexpr uint32_t kBatchPieces = 65536;
constexpr int64_t kMostStripesOfAHit = kStripes;

constexpr uint32_t kHitsTasksMadeHere = 256;  // batches up to this size get their tasks from the reading thread
constexpr uint8_t kSampleHit = 255;  // PendingHit::kind of a sample hit
// Tables a batch fills before its hits render: a hit's table is made when the
// reading thread meets its count the second time, and filled by the threads of the
// batch that holds that hit (in parts, so that a long one is filled by several), not
// by the reading thread, which reads on.
constexpr int64_t kFillPart = 1024;            // table entries per task (about 50 us of a kick's)
constexpr int64_t kFillEntryCost = 50;         // rough nanoseconds of one entry
constexpr uint32_t kBatchFills = 64;           // tables a batch fills at most
constexpr uint32_t kBatchFillParts = 8192;     // and parts of them
constexpr uint32_t kBatchTasks = kBatchPieces + kBatchFillParts;
constexpr int kFillSpins = 200;  // pauses before a thread waiting for table parts yields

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

bool is_sample(const PendingHit& p) { return p.kind == kSampleHit; }

SynthHit synth_of(const PendingHit& p) {
  return SynthHit{static_cast<VoiceKind>(p.kind), p.start, p.count, p.v, p.noise,
                  static_cast<const VoiceTable*>(p.data)};
}

// The end of the slots a handed-over hit reaches (lo is its start).
int32_t hi_of(const PendingHit& p) {
  return static_cast<int32_t>(std::max<int64_t>(hit_slots(p.start, p.count).hi, p.lo));
}

// The slots lo <= j < hi of one hit, all inside one stripe.
struct Piece {
  uint32_t hit;
  int32_t lo;
  int32_t hi;
};

// Pieces [first, end) of the batch's pieces, all in one stripe; or, with stripe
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

struct Settings {
  bool read = false;
  int threads = 1;
  int64_t min_work = kParallelMinWork;
  uint32_t batch = kBatchHits;
};

// Plain pointers and counts: nothing here has a destructor to run at exit. A cache
// line each: the reading thread updates the counts of one for every hit while the
// workers read the pointers of the other for every piece.
struct alignas(64) Batch {
  PendingHit* hits = nullptr;
  uint32_t size = 0;
  int32_t* lens = nullptr;  // output lengths noted while hits were pending
  uint32_t lens_size = 0;
  int64_t pieces_bound = 0;  // stripes the pending hits span, at most
  int64_t work_bound = 0;    // work of the pending hits, at most (before later lengths cut them)
  uint32_t last_lens_before = 0;  // lens_before of the last hit added
  Piece* pieces = nullptr;   // by stripe, filled when the batch is handed over
  Task* tasks = nullptr;
  TableFill* fills = nullptr;  // tables to fill before any hit of the batch renders
  uint32_t fills_size = 0;
  uint32_t fill_parts = 0;     // their parts of kFillPart entries
};

Settings g_settings;
// Two batches: the threads render one while the reading thread fills the other.
Batch g_batches[2];
int g_filling = 0;              // the batch that takes new hits
bool g_batches_ready = false;
bool g_batches_unavailable = false;  // memory for them could not be had

// One cache line per lock, so that threads taking different stripes do not contend.
struct alignas(64) StripeLock {
  std::atomic_flag flag;
};
StripeLock g_stripe_locks[kStripes];

// Worker threads wait here for work. Plain pthread objects with static
// initializers and no destructors: exit neither destroys a condition variable a
// thread waits on nor joins anyone (the workers are detached). The C++ runtime's
// thread classes are not used, so the program does not need to load it.
//
// A job (a batch, or a table filled in parts) is open from the moment the reading
// thread hands it out until it closes it in wait_in_flight, once it has taken the
// remaining tasks itself and no worker is busy on it. A worker joins an open job
// (counted in `busy`) only while tasks remain and fewer than `taking` have joined,
// whether it was asleep when the job came or started later; so a job never waits
// for a worker that is not there, and the reading thread can always finish it alone.
//
// Waking a sleeping thread is a system call that costs the waker several
// microseconds on a virtual machine, so the reading thread wakes one worker per job
// and a worker that joins wakes as many more as the job still wants; and a large
// batch's tasks are made by the first thread that joins it, not by the reading
// thread, which reads on at once.
struct Pool {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  pthread_cond_t done = PTHREAD_COND_INITIALIZER;
  int started = 0;          // worker threads started
  bool no_more = false;     // the platform gave no more threads
  bool open = false;        // a job is handed out and not closed
  int busy = 0;             // workers on the open job
  int sleeping = 0;         // workers waiting on `wake`
  int waking = 0;           // of them, woken and not yet running
  bool waiter = false;      // the reading thread waits on `done`
  // The open job has tasks left (or still to be made) or workers on it; readable
  // without the mutex. On a cache line of its own, written twice a job: the reading
  // thread looks at it for nearly every hit, while the workers keep writing next_task.
  alignas(64) std::atomic<bool> in_flight{false};
  Batch* batch = nullptr;
  uint32_t batch_hits = 0;  // hits of the batch
  int64_t task_target = 0;  // work per task the batch is cut into
  bool tasks_made = true;   // false while the open batch's tasks are still to be made
  bool making = false;      // a thread is making them
  uint32_t task_count = 0;
  int taking = 0;           // workers the open job asks for
  int claimed = 0;          // workers that have joined it
  uint32_t fill_tasks = 0;  // the open batch's first tasks, its table parts
  alignas(64) std::atomic<uint32_t> next_task{0};
  // Table parts done: a hit's task starts only when all are, since its table may
  // be among them.
  alignas(64) std::atomic<uint32_t> fills_done{0};
};

// Stack of a worker: its stripe scratch (8 KB), the voice loops and libm need a few
// KB more; 128 KB leaves a wide margin and keeps the mapping small.
constexpr size_t kWorkerStackBytes = size_t{128} << 10;

Pool g_pool_storage;
Pool* g_pool = nullptr;  // set once the first worker is wanted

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

bool batches_ready() {
  if (g_batches_ready) return true;
  if (g_batches_unavailable) return false;
  bool ok = true;
  for (Batch& b : g_batches) {
    b.hits = static_cast<PendingHit*>(std::malloc(sizeof(PendingHit) * kBatchHits));
    b.lens = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * kBatchHits));
    b.pieces = static_cast<Piece*>(std::malloc(sizeof(Piece) * kBatchPieces));
    b.tasks = static_cast<Task*>(std::malloc(sizeof(Task) * kBatchTasks));
    b.fills = static_cast<TableFill*>(std::malloc(sizeof(TableFill) * kBatchFills));
    ok = ok && b.hits != nullptr && b.lens != nullptr && b.pieces != nullptr && b.tasks != nullptr &&
         b.fills != nullptr;
  }
  if (!ok) {
    for (Batch& b : g_batches) {
      std::free(b.hits);
      std::free(b.lens);
      std::free(b.pieces);
      std::free(b.tasks);
      std::free(b.fills);
      b = Batch{};
    }
    g_batches_unavailable = true;
    return false;
  }
  g_batches_ready = true;
  return true;
}

// Rough nanoseconds one thread spends on one slot of a synthesized hit.
int64_t slot_cost(const SynthHit& hit) {
  const bool table = hit.table != nullptr;
  switch (hit.kind) {
    case VoiceKind::kKick:
      return table ? 2 : 70;
    case VoiceKind::kSnare:
      return table ? 50 : 70;
    case VoiceKind::kClosedHat:
    case VoiceKind::kOpenHat:
      return table ? 10 : 30;
  }
  return 70;
}

// Rough nanoseconds one thread spends on `slots` slots of a pending hit; a sample
// hit's vectorised mixing takes about 0.4 ns a slot.
int64_t hit_work(const PendingHit& p, int64_t slots) {
  return is_sample(p) ? slots * 2 / 5 : slots * slot_cost(synth_of(p));
}

void lock_stripe(int32_t stripe) {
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

// Renders the task's pieces into scratch (one stripe), then adds the slots they
// reached into the mix under the stripe's lock, so that a stripe's lock and slots
// are taken once per task, not once per hit.
void run_task(const Batch& batch, const Task& task, int16_t* scratch) {
  const int32_t base = task.stripe * kStripeSlots;
  const int32_t end = std::min(kMixSlots, base + kStripeSlots);
  std::memset(scratch, 0, sizeof(int16_t) * static_cast<size_t>(end - base));
  int32_t lo = end;
  int32_t hi = base;
  for (uint32_t k = task.first; k < task.end; ++k) {
    const Piece& piece = batch.pieces[k];
    render_pending(batch.hits[piece.hit], piece.lo, piece.hi, scratch, base);
    lo = std::min(lo, piece.lo);
    hi = std::max(hi, piece.hi);
  }
  if (lo >= hi) return;
  lock_stripe(task.stripe);
  auto* slots = reinterpret_cast<uint16_t*>(mix_buffer);
  const auto* add = reinterpret_cast<const uint16_t*>(scratch) - base;
  for (int32_t j = lo; j < hi; ++j) slots[j] = static_cast<uint16_t>(slots[j] + add[j]);
  unlock_stripe(task.stripe);
}

// Fills part `part` (kFillPart entries) of a table.
void fill_part(const TableFill& fill, uint32_t part) {
  const int64_t first = int64_t{part} * kFillPart;
  fill_voice_table_part(fill.kind, fill.count, fill.values, first, std::min(fill.length, first + kFillPart));
}

void take_tasks(Pool& pool) {
  int16_t scratch[kStripeSlots];
  for (;;) {
    const uint32_t t = pool.next_task.fetch_add(1, std::memory_order_relaxed);
    if (t >= pool.task_count) return;
    const Task& task = pool.batch->tasks[t];
    if (task.stripe == kTablePart) {
      fill_part(pool.batch->fills[task.first], task.end);
      pool.fills_done.fetch_add(1, std::memory_order_release);
      continue;
    }
    // Every table part is taken by now (they come first); wait for the last ones,
    // giving the processor away while they take long (the thread filling one may
    // be waiting for it).
    for (int spins = 0; pool.fills_done.load(std::memory_order_acquire) < pool.fill_tasks; ++spins) {
      if (spins < kFillSpins) {
        cpu_relax();
      } else {
        sched_yield();
      }
    }
    run_task(*pool.batch, task, scratch);
  }
}

void* worker_main(void* arg);

// Starts one more worker, with the pool's mutex held (released while the thread is
// made); false when the platform gives no more, and then no more are tried.
bool start_worker(Pool& pool) {
  pthread_mutex_unlock(&pool.mutex);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attr, worker_main, nullptr);
  pthread_attr_destroy(&attr);
  pthread_mutex_lock(&pool.mutex);
  if (failed != 0) {
    pool.no_more = true;
    return false;
  }
  ++pool.started;
  return true;
}

bool tasks_left(const Pool& pool) { return pool.next_task.load(std::memory_order_relaxed) < pool.task_count; }

uint32_t make_tasks(Batch& batch, uint32_t n, int64_t target, uint32_t* fill_tasks);

// Wakes sleeping workers while the open job wants more than have joined or are
// waking: one when the reading thread calls (each wake costs the waker a system
// call), all that are wanted when a worker that has just joined calls. Called
// with the mutex held.
void wake_workers(Pool& pool, bool all) {
  if (!pool.open || (pool.tasks_made && !tasks_left(pool))) return;
  int wanted = std::min(pool.taking - pool.claimed - pool.waking, pool.sleeping - pool.waking);
  if (!all) wanted = std::min(wanted, 1);
  for (; wanted > 0; --wanted) {
    ++pool.waking;
    pthread_cond_signal(&pool.wake);
  }
}

// Makes the open batch's tasks; called with the mutex held (released meanwhile)
// by the first thread that finds them unmade.
void make_job_tasks(Pool& pool) {
  pool.making = true;
  pthread_mutex_unlock(&pool.mutex);
  uint32_t fill_tasks = 0;
  const uint32_t count = make_tasks(*pool.batch, pool.batch_hits, pool.task_target, &fill_tasks);
  pthread_mutex_lock(&pool.mutex);
  pool.task_count = count;
  pool.fill_tasks = fill_tasks;
  pool.next_task.store(0, std::memory_order_relaxed);
  pool.tasks_made = true;
  pool.making = false;
  if (count == 0 && pool.busy == 0) pool.in_flight.store(false, std::memory_order_release);
  if (pool.waiter) pthread_cond_broadcast(&pool.done);
}

// Works on the open job if it still wants a worker; called with the mutex held.
void join_job(Pool& pool) {
  if (!pool.open || pool.claimed >= pool.taking) return;
  if (!pool.tasks_made) {
    if (pool.making) return;  // the thread making them wakes the next worker
    make_job_tasks(pool);
  }
  if (!tasks_left(pool)) return;
  ++pool.claimed;
  ++pool.busy;
  wake_workers(pool, true);
  pthread_mutex_unlock(&pool.mutex);
  take_tasks(pool);
  pthread_mutex_lock(&pool.mutex);
  if (--pool.busy == 0) {
    if (!tasks_left(pool)) pool.in_flight.store(false, std::memory_order_release);
    if (pool.waiter) pthread_cond_broadcast(&pool.done);
  }
}

void* worker_main(void* /*arg*/) {
  Pool& pool = *g_pool;
  pthread_mutex_lock(&pool.mutex);
  for (;;) {
    join_job(pool);
    ++pool.sleeping;
    pthread_cond_wait(&pool.wake, &pool.mutex);
    --pool.sleeping;
    if (pool.waking > 0) --pool.waking;
  }
  return nullptr;
}

// Starts workers until there are `wanted` (as many as the platform gives); returns
// how many there are. (Starting them from the workers themselves, off the reading
// thread, measured slower: they then start while the others work, and all wait.)
int ensure_workers(int wanted) {
  // Set once, before the first worker starts: the workers read it unguarded.
  if (g_pool == nullptr) g_pool = &g_pool_storage;
  Pool& pool = *g_pool;
  pthread_mutex_lock(&pool.mutex);
  while (pool.started < wanted && !pool.no_more) start_worker(pool);
  const int started = pool.started;
  pthread_mutex_unlock(&pool.mutex);
  return started;
}

// Hands out the job whose tasks are set (pool.task_count and the batch or table,
// or a batch with tasks_made false), for `taking` workers; called with the mutex
// held and no job open. Wakes one sleeping worker; the chain does the rest.
void open_job(Pool& pool, int taking) {
  pool.taking = taking;
  pool.claimed = 0;
  pool.next_task.store(0, std::memory_order_relaxed);
  pool.fills_done.store(0, std::memory_order_relaxed);
  pool.open = true;
  pool.in_flight.store(!pool.tasks_made || pool.task_count > 0, std::memory_order_relaxed);
  wake_workers(pool, false);
}

// Waits until the open job, if any, is done (a batch wholly added into the mix),
// taking its remaining tasks meanwhile rather than waiting idle (and making them,
// if no one has yet), and closes it.
void wait_in_flight() {
  if (g_pool == nullptr) return;
  Pool& pool = *g_pool;
  pthread_mutex_lock(&pool.mutex);
  const bool open = pool.open;
  if (open) {
    // The reading thread waits for it now, so every worker is welcome on it.
    pool.taking = std::max(pool.taking, g_settings.threads - 1);
    if (!pool.tasks_made && !pool.making) make_job_tasks(pool);
    pool.waiter = true;
    while (!pool.tasks_made) pthread_cond_wait(&pool.done, &pool.mutex);
    pool.waiter = false;
    wake_workers(pool, true);  // the reading thread has nothing else to do meanwhile
  }
  pthread_mutex_unlock(&pool.mutex);
  if (!open) return;
  take_tasks(pool);
  pthread_mutex_lock(&pool.mutex);
  pool.waiter = true;
  while (pool.busy != 0) pthread_cond_wait(&pool.done, &pool.mutex);
  pool.waiter = false;
  pool.open = false;
  pool.in_flight.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&pool.mutex);
}

// True while workers render a batch handed over earlier.
bool batch_in_flight() { return g_pool != nullptr && g_pool->in_flight.load(std::memory_order_acquire); }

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
    } else {
      MixSink sink;
      render_hit_slots(synth_of(p), p.lo, hi, sink);
    }
  }
}

// Makes the batch's tasks: first one per part of each table it fills (*fill_tasks
// of them), then its hits cut into pieces, one per stripe they reach, sorted by
// stripe, and the pieces of each stripe into tasks of about `target` work (a pile of
// hits on a few slots becomes several tasks of one stripe); returns the number of tasks.
uint32_t make_tasks(Batch& batch, uint32_t n, int64_t target, uint32_t* fill_tasks) {
  uint32_t first_of[kStripes + 1] = {};
  for (uint32_t h = 0; h < n; ++h) {
    const PendingHit& p = batch.hits[h];
    const int32_t hi = hi_of(p);
    if (p.lo >= hi) continue;
    for (int32_t s = p.lo / kStripeSlots; s <= (hi - 1) / kStripeSlots; ++s) ++first_of[s + 1];
  }
  for (int32_t s = 0; s < kStripes; ++s) first_of[s + 1] += first_of[s];
  uint32_t next[kStripes];
  std::copy(first_of, first_of + kStripes, next);
  for (uint32_t h = 0; h < n; ++h) {
    const PendingHit& p = batch.hits[h];
    const int32_t p_hi = hi_of(p);
    if (p.lo >= p_hi) continue;
    for (int32_t s = p.lo / kStripeSlots; s <= (p_hi - 1) / kStripeSlots; ++s) {
      const int32_t lo = std::max(p.lo, s * kStripeSlots);
      const int32_t hi = std::min(p_hi, (s + 1) * kStripeSlots);
      batch.pieces[next[s]++] = Piece{h, lo, hi};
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
  for (int32_t s = 0; s < kStripes; ++s) {
    uint32_t first = first_of[s];
    int64_t work = 0;
    for (uint32_t k = first_of[s]; k < first_of[s + 1]; ++k) {
      const Piece& piece = batch.pieces[k];
      work += hit_work(batch.hits[piece.hit], piece.hi - piece.lo);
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

// Hands the filling batch over: rendered here when it is little work (or there are
// no threads), otherwise to the workers, and the other batch starts filling. With
// `join` the reading thread takes tasks too and returns only when all are added.
void hand_over(bool join) {
  Batch& batch = g_batches[g_filling];
  const uint32_t n = batch.size;
  if (n == 0) {
    if (join) wait_in_flight();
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
  batch.pieces_bound = 0;
  batch.work_bound = 0;

  // A batch handed over while the reading thread reads on needs only as many workers
  // as keep pace with it; more would only burn cores (and lower their clock).
  int taking = g_settings.threads - 1;
  if (!join) taking = static_cast<int>(std::clamp<int64_t>(total / kWorkPerAsyncThread, 1, taking));
  const bool parallel = mix_watch == nullptr && g_settings.threads > 1 && total >= g_settings.min_work;
  // Workers for a batch the reading thread joins are started at once: each new one
  // helps with the batch before it, if that is still going, and then with this one.
  if (parallel && join) ensure_workers(static_cast<int>(std::clamp<int64_t>(total / kWorkPerNewThread, 1, taking)));
  // The batch before this one may still be adding into the mix.
  wait_in_flight();
  if (!parallel || ensure_workers(join ? 1 : taking) == 0) {
    render_batch_here(batch, n);
    batch.fills_size = 0;
    batch.fill_parts = 0;
    return;
  }
  Pool& pool = *g_pool;
  const int64_t threads = taking + (join ? 1 : 0);
  const int64_t target = std::max<int64_t>(kMinTaskWork, total / (threads * kTasksPerThread));
  // The tasks of a small batch, or of one the reading thread joins anyway, are made
  // here at once (the workers start on them without a hop); a large one's, while
  // reading goes on, by the first thread that joins it.
  const bool make_here = join || n <= kHitsTasksMadeHere;
  uint32_t fill_tasks = 0;
  const uint32_t task_count = make_here ? make_tasks(batch, n, target, &fill_tasks) : 0;
  pthread_mutex_lock(&pool.mutex);
  pool.batch = &batch;
  pool.batch_hits = n;
  pool.task_target = target;
  pool.task_count = task_count;
  pool.fill_tasks = fill_tasks;
  pool.tasks_made = make_here;
  open_job(pool, taking);
  pthread_mutex_unlock(&pool.mutex);
  // The other batch's job was closed above (wait_in_flight), so it is free to fill.
  g_filling = 1 - g_filling;
  g_batches[g_filling].fills_size = 0;
  g_batches[g_filling].fill_parts = 0;
  if (join) wait_in_flight();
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

// Adds a hit reaching the slots `in` to the filling batch. Hands the batch over when
// it is full, and also as soon as it holds enough work for the threads while none
// of them is busy, so that rendering starts while the score is still being read
// (and a score with costly lines early on, say first uses of its samples and
// tables, does not leave the threads idle until its end).
void add_pending(const SynthHit& hit, const int16_t* sample, SlotRange in) {
  Batch& batch = g_batches[g_filling];
  PendingHit p;
  std::memset(&p, 0, sizeof p);
  p.v = hit.v;
  p.noise = hit.noise;
  p.data = sample != nullptr ? static_cast<const void*>(sample) : static_cast<const void*>(hit.table);
  p.start = hit.start;
  p.count = hit.count;
  p.lens_before = batch.lens_size;
  batch.last_lens_before = p.lens_before;  // the hits are written for the workers, not read back here
  p.kind = sample != nullptr ? kSampleHit : static_cast<uint8_t>(hit.kind);
  store_pending(batch.hits + batch.size++, p);
  batch.pieces_bound += (in.hi - 1) / kStripeSlots - in.lo / kStripeSlots + 1;
  batch.work_bound += hit_work(p, in.hi - in.lo);
  if (batch.size >= g_settings.batch || batch.pieces_bound > kBatchPieces - kMostStripesOfAHit ||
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
  if (g_settings.threads <= 1 || mix_watch != nullptr || !batches_ready()) {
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
  add_pending(hit, nullptr, in);
}

void render_sample_hit(int32_t start, const int16_t* values, int32_t count, double volume) {
  // A hit that reaches no slot adds nothing and needs no order with anything.
  const SlotRange in = hit_slots(start, count);
  if (in.lo == in.hi) return;
  // With nothing pending and no thread on the mix, the hit is mixed at once: a score
  // of sample hits alone never makes a batch (or reads the settings).
  if (!g_batches_ready || mix_watch != nullptr ||
      (g_batches[g_filling].size == 0 && !batch_in_flight())) {
    render_finish();
    mix_scaled(start, values, count, volume);
    return;
  }
  add_pending(SynthHit{VoiceKind::kKick, start, count, volume, 0, nullptr}, values, in);
}

void render_note_len() {
  Batch& batch = g_batches[g_filling];
  if (batch.size == 0) return;
  // Lengths with no hit between them act as their largest.
  if (batch.lens_size > batch.last_lens_before) {
    batch.lens[batch.lens_size - 1] = std::max(batch.lens[batch.lens_size - 1], output_length);
    return;
  }
  batch.lens[batch.lens_size++] = output_length;
}

void render_sync() { wait_in_flight(); }

void render_finish() {
  if (g_batches_ready) hand_over(true);
}

int render_threads() {
  read_settings();
  return g_settings.threads;
}

void render_reset() {
  wait_in_flight();
  for (Batch& b : g_batches) {
    b.size = 0;
    b.lens_size = 0;
    b.pieces_bound = 0;
    b.work_bound = 0;
    b.fills_size = 0;
    b.fill_parts = 0;
  }
  g_settings.read = false;
  voice_tables_reset();
}

}  // namespace drumrender
