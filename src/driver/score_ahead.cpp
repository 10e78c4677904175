#include "driver/score_ahead.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "common/cpu.h"

namespace drumrender {

bool g_ahead_scanning = false;
bool g_ahead_pieces = false;
AheadPieceBlock g_piece_staged;
alignas(64) AheadLine g_ahead_staged[kAheadBlockLines];
uint32_t g_ahead_staged_count = 0;

namespace {

constexpr size_t kAheadStackBytes = size_t{256} << 10;

AheadBlock g_ahead_blocks[kAheadBlocks];
// The ring of a scanner that hands over pieces, and the block it fills on its own
// side (as lines are staged, and for the same reason: see ahead_publish).
AheadPieceBlock g_piece_blocks[kAheadPieceBlocks];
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

// The released count at which a scanner that sleeps on a full ring of pieces wants
// waking (0: at every block, as the line ring's scanner does); see ahead_publish.
alignas(64) std::atomic<uint64_t> g_ahead_wake_at{0};

// Waits until ready() holds, spinning first unless spins is 0.
template <typename Ready>
void ahead_wait(Ready ready, int spins = kAheadSpins) {
  for (int i = 0; i < spins; ++i) {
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
  if (g_ahead_pieces) {
    if (g_piece_staged.count == 0) return;
    // A full ring means the reading thread is the slower side. The scanner spins a
    // little for a free block (a reading thread that only examines its lines gives
    // one back soon), then sleeps until half the ring is free: spinning for every
    // block would take the processor from the reading thread and the render workers
    // where there are fewer processors than threads, and waking for every block
    // would cost a wake-up each.
    const auto full = [] { return g_ahead_published.load() - g_ahead_released.load() >= kAheadPieceBlocks; };
    for (int i = 0; i < kAheadSpins && full(); ++i) cpu_relax();
    if (full()) {
      g_ahead_wake_at.store(g_ahead_published.load(std::memory_order_relaxed) - kAheadPieceBlocks / 2);
      ahead_wait([] { return g_ahead_released.load() >= g_ahead_wake_at.load(std::memory_order_relaxed); }, 0);
      g_ahead_wake_at.store(0);
    }
    AheadPieceBlock& block = g_piece_blocks[g_ahead_published.load(std::memory_order_relaxed) % kAheadPieceBlocks];
    block.count = g_piece_staged.count;
    block.text_used = g_piece_staged.text_used;
    std::memcpy(block.pieces, g_piece_staged.pieces, g_piece_staged.count * sizeof(AheadPiece));
    std::memcpy(block.text, g_piece_staged.text, g_piece_staged.text_used);
    ahead_advance(g_ahead_published);
    g_piece_staged.count = 0;
    g_piece_staged.text_used = 0;
    return;
  }
  const uint32_t count = g_ahead_staged_count;
  if (count == 0) return;
  ahead_wait([] { return g_ahead_published.load() - g_ahead_released.load() < kAheadBlocks; });
  AheadBlock& block = g_ahead_blocks[g_ahead_published.load(std::memory_order_relaxed) % kAheadBlocks];
  std::memcpy(block.lines, g_ahead_staged, count * sizeof(AheadLine));
  block.count = count;
  ahead_advance(g_ahead_published);
  g_ahead_staged_count = 0;
}

namespace {

// Starts the scanner, handing over lines or pieces.
bool start_scanner(void (*scan)(), pthread_t* thread, bool pieces) {
  for (AheadBlock& block : g_ahead_blocks) block.count = 0;
  g_piece_staged.count = 0;
  g_piece_staged.text_used = 0;
  g_ahead_staged_count = 0;
  g_ahead_published.store(0);
  g_ahead_released.store(0);
  g_ahead_wake_at.store(0);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kAheadStackBytes);
  g_ahead_scan = scan;
  g_ahead_scanning = true;
  g_ahead_pieces = pieces;
  const bool started = pthread_create(thread, &attr, ahead_thread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!started) g_ahead_scanning = g_ahead_pieces = false;
  return started;
}

}  // namespace

bool ahead_start(void (*scan)(), pthread_t* thread) { return start_scanner(scan, thread, false); }

bool ahead_start_pieces(void (*scan)(), pthread_t* thread) { return start_scanner(scan, thread, true); }

namespace {

constexpr int64_t kPieceSpinNanoseconds = 200000;  // the reading thread's spin before it sleeps

}  // namespace

void ahead_push_piece(const ScoreLineEvent& event, AheadKind kind) {
  if (kind != AheadKind::kCommand) {
    AheadPieceBlock& block = g_piece_staged;
    if (block.count == kAheadBlockPieces) ahead_publish();
    AheadPiece& p = block.pieces[block.count++];
    p = AheadPiece{};
    p.kind = kind;
    return;
  }
  ahead_stage_piece(event.line, event.numbers, event.length, event.space_pos, event.scan_end, event.row,
                    ahead_piece_bits(event.outcome, event.numbers_read, event.cut, event.ctrl_z), event.text,
                    event.column, event.cr_column);
}

void ahead_piece_event(const AheadPieceBlock& block, uint32_t index, size_t* text_at, ScoreLineEvent* event) {
  const AheadPiece& p = block.pieces[index];
  const char* at = block.text + *text_at;
  event->line = p.line;
  event->column = 1;
  event->cr_column = 0;
  if ((p.bits & kAheadPiecePlaced) != 0) {
    std::memcpy(&event->column, at, sizeof(int64_t));
    std::memcpy(&event->cr_column, at + sizeof(int64_t), sizeof(int64_t));
    at += kAheadPlaceBytes;
  }
  event->text = at;
  event->length = p.length;
  event->cut = (p.bits & kAheadPieceCut) != 0;
  event->ctrl_z = (p.bits & kAheadPieceCtrlZ) != 0;
  event->outcome = static_cast<LineOutcome>((p.bits >> kAheadPieceOutcomeShift) & 3);
  event->space_pos = p.space_pos;
  event->numbers_read = (p.bits >> kAheadPieceNumbersShift) & 3;
  for (int i = 0; i < 3; ++i) event->numbers[i] = p.numbers[i];
  event->scan_end = p.scan_end;
  event->row = p.row;
  *text_at = static_cast<size_t>(at - block.text) + p.length + 1;
}

const AheadPieceBlock& ahead_take_pieces() {
  const auto ready = [] { return g_ahead_released.load(std::memory_order_relaxed) != g_ahead_published.load(); };
  // A block of pieces takes the scanner some microseconds, longer than kAheadSpins
  // pauses on some processors: the reading thread spins for a time instead, and
  // sleeps (a wake-up costs far more than the wait) only when the scanner is stuck.
  if (!ready()) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      for (int i = 0; i < kAheadSpins / 16 && !ready(); ++i) cpu_relax();
      if (ready()) break;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t waited = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
      if (waited > kPieceSpinNanoseconds) {
        ahead_wait(ready, 0);
        break;
      }
    }
  }
  return g_piece_blocks[g_ahead_released.load(std::memory_order_relaxed) % kAheadPieceBlocks];
}

void ahead_join(pthread_t thread) {
  pthread_join(thread, nullptr);
  g_ahead_scanning = false;
  g_ahead_pieces = false;
}

const AheadBlock& ahead_take() {
  ahead_wait([] { return g_ahead_released.load(std::memory_order_relaxed) != g_ahead_published.load(); });
  return g_ahead_blocks[g_ahead_released.load(std::memory_order_relaxed) % kAheadBlocks];
}

void ahead_release() {
  // Only the release a sleeping scanner of pieces waits for wakes it.
  const uint64_t released = g_ahead_released.fetch_add(1) + 1;
  if (g_ahead_sleepers.load() > 0 && released >= g_ahead_wake_at.load()) {
    pthread_mutex_lock(&g_ahead_lock);
    pthread_cond_broadcast(&g_ahead_changed);
    pthread_mutex_unlock(&g_ahead_lock);
  }
}

}  // namespace drumrender
