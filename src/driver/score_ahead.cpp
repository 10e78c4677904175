#include "driver/score_ahead.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "common/cpu.h"

namespace drumrender {

bool g_ahead_scanning = false;
alignas(64) AheadLine g_ahead_staged[kAheadBlockLines];
uint32_t g_ahead_staged_count = 0;

namespace {

constexpr size_t kAheadStackBytes = size_t{256} << 10;

AheadBlock g_ahead_blocks[kAheadBlocks];
// Blocks handed over and blocks given back, counted from the start of the score,
// each on a cache line of its own: each side spins on the counter the other moves.
alignas(64) std::atomic<uint64_t> g_ahead_published{0};  // changed by the scanner only
alignas(64) std::atomic<uint64_t> g_ahead_released{0};   // changed by the reading thread only
// A side that finds nothing to do spins a while (the other side usually answers
// within a block's time) and then sleeps on the condition; the other side wakes it
// only when someone sleeps, so a block costs no system call in the common case.
constexpr int kAheadSpins = 1000;
alignas(64) std::atomic<int> g_ahead_sleepers{0};
pthread_mutex_t g_ahead_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_ahead_changed = PTHREAD_COND_INITIALIZER;

void (*g_ahead_scan)() = nullptr;  // the scanner's work, for the thread's entry

// Waits until ready() holds.
template <typename Ready>
void ahead_wait(Ready ready) {
  for (int i = 0; i < kAheadSpins; ++i) {
    if (ready()) return;
    cpu_relax();
  }
  pthread_mutex_lock(&g_ahead_lock);
  g_ahead_sleepers.fetch_add(1);
  // The counter is read after the sleeper is counted, and the other side reads the
  // sleepers after it moves the counter, so one of the two always sees the other.
  while (!ready()) pthread_cond_wait(&g_ahead_changed, &g_ahead_lock);
  g_ahead_sleepers.fetch_sub(1);
  pthread_mutex_unlock(&g_ahead_lock);
}

// Moves a counter on and wakes the other side if it sleeps.
void ahead_advance(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1);
  if (g_ahead_sleepers.load() > 0) {
    pthread_mutex_lock(&g_ahead_lock);
    pthread_cond_broadcast(&g_ahead_changed);
    pthread_mutex_unlock(&g_ahead_lock);
  }
}

// The scanning thread: the scanner's work, then its last lines handed over.
void* ahead_thread(void* /*unused*/) {
  g_ahead_scan();
  ahead_publish();
  return nullptr;
}

}  // namespace

// A store into a block that the reading thread has just read must first take its
// cache line back; one copy does that for the whole block in a burst rather than
// one line at a time amid the scan.
void ahead_publish() {
  const uint32_t count = g_ahead_staged_count;
  if (count == 0) return;
  ahead_wait([] { return g_ahead_published.load() - g_ahead_released.load() < kAheadBlocks; });
  AheadBlock& block = g_ahead_blocks[g_ahead_published.load(std::memory_order_relaxed) % kAheadBlocks];
  std::memcpy(block.lines, g_ahead_staged, count * sizeof(AheadLine));
  block.count = count;
  ahead_advance(g_ahead_published);
  g_ahead_staged_count = 0;
}

bool ahead_start(void (*scan)(), pthread_t* thread) {
  for (AheadBlock& block : g_ahead_blocks) block.count = 0;
  g_ahead_staged_count = 0;
  g_ahead_published.store(0);
  g_ahead_released.store(0);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kAheadStackBytes);
  g_ahead_scan = scan;
  g_ahead_scanning = true;
  const bool started = pthread_create(thread, &attr, ahead_thread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!started) g_ahead_scanning = false;
  return started;
}

void ahead_join(pthread_t thread) {
  pthread_join(thread, nullptr);
  g_ahead_scanning = false;
}

const AheadBlock& ahead_take() {
  ahead_wait([] { return g_ahead_released.load(std::memory_order_relaxed) != g_ahead_published.load(); });
  return g_ahead_blocks[g_ahead_released.load(std::memory_order_relaxed) % kAheadBlocks];
}

void ahead_release() { ahead_advance(g_ahead_released); }

}  // namespace drumrender
