#include "render/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "common/cpu.h"

namespace drumrender {

namespace {

constexpr int kFillSpins = 200;  // pauses before a thread waiting for table parts yields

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

// Stack of a worker: its stripe scratch (8 KB, or 32 KB of exact sums for a watched
// mix), the voice loops and libm need a few KB more; 128 KB leaves a wide margin and
// keeps the mapping small.
constexpr size_t kWorkerStackBytes = size_t{128} << 10;

Pool g_pool_storage;
Pool* g_pool = nullptr;  // set once the first worker is wanted

// Takes the open job's tasks until none is left, rendering into a stripe of Slot
// scratch: 16-bit slots, or the exact sums of a watched mix.
template <typename Slot>
void take_tasks_into(Pool& pool) {
  Slot scratch[kStripeSlots];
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

void take_tasks(Pool& pool) {
  if (pool.batch->watch != nullptr) {
    take_tasks_into<int64_t>(pool);
  } else {
    take_tasks_into<int16_t>(pool);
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

}  // namespace

// Started from the reading thread: starting them from the workers themselves, off
// the reading thread, measured slower (they then start while the others work, and
// all wait).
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

void open_batch_job(Batch& batch, uint32_t n, int64_t target, uint32_t task_count, uint32_t fill_tasks,
                    bool tasks_made, int taking) {
  Pool& pool = *g_pool;
  pthread_mutex_lock(&pool.mutex);
  pool.batch = &batch;
  pool.batch_hits = n;
  pool.task_target = target;
  pool.task_count = task_count;
  pool.fill_tasks = fill_tasks;
  pool.tasks_made = tasks_made;
  open_job(pool, taking);
  pthread_mutex_unlock(&pool.mutex);
}

void wait_in_flight(int most_workers) {
  if (g_pool == nullptr) return;
  Pool& pool = *g_pool;
  pthread_mutex_lock(&pool.mutex);
  const bool open = pool.open;
  if (open) {
    // The reading thread waits for it now, so every worker is welcome on it.
    pool.taking = std::max(pool.taking, most_workers);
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

bool batch_in_flight() { return g_pool != nullptr && g_pool->in_flight.load(std::memory_order_acquire); }

}  // namespace drumrender
