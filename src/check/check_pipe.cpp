#include "check/check_pipe.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace drumrender {

namespace {

// One piece in a chunk: its event (the text pointer set on the examining side),
// the facts before it, then its text and the zero byte after it, padded to 8 bytes.
struct Entry {
  ScoreLineEvent event;
  PieceFacts facts;
  bool last;  // no event: the facts of the last piece
};

constexpr size_t kAlign = 8;
constexpr size_t kWorkerStackBytes = size_t{1} << 20;  // the checker's messages and lookups; no deep recursion

size_t padded(size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

struct Chunk {
  unsigned char* bytes = nullptr;
  size_t used = 0;
  bool full = false;  // handed to the examining thread, not yet given back
};

struct Pipe {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t filled = PTHREAD_COND_INITIALIZER;  // a chunk was handed over
  pthread_cond_t freed = PTHREAD_COND_INITIALIZER;   // a chunk was given back
  Chunk chunks[kPipeChunks];
  int writing = 0;  // the chunk the reading thread fills
  PieceHandler handler = nullptr;
  void* context = nullptr;
  bool out_of_memory = false;  // set by the examining thread
  pthread_t thread{};
};

Pipe g_pipe;

// Examining thread: each chunk in turn, until the one that holds the last facts.
void* examine(void* /*unused*/) {
  Pipe& p = g_pipe;
  for (int reading = 0;; reading = (reading + 1) % kPipeChunks) {
    Chunk& chunk = p.chunks[reading];
    pthread_mutex_lock(&p.mutex);
    while (!chunk.full) pthread_cond_wait(&p.filled, &p.mutex);
    pthread_mutex_unlock(&p.mutex);
    bool last = false;
    for (size_t at = 0; at < chunk.used && !last;) {
      auto* entry = reinterpret_cast<Entry*>(chunk.bytes + at);
      last = entry->last;
      size_t bytes = padded(sizeof(Entry));
      if (!last) {
        entry->event.text = reinterpret_cast<const char*>(chunk.bytes + at + padded(sizeof(Entry)));
        bytes += padded(entry->event.length + 1);
      }
      // Past a failed allocation the pieces are only passed over, so the reader never waits for ever.
      if (!p.out_of_memory) {
        try {
          p.handler(p.context, entry->facts, last ? nullptr : &entry->event);
        } catch (const std::bad_alloc&) {
          p.out_of_memory = true;
        }
      }
      at += bytes;
    }
    pthread_mutex_lock(&p.mutex);
    chunk.used = 0;
    chunk.full = false;
    pthread_cond_signal(&p.freed);
    pthread_mutex_unlock(&p.mutex);
    if (last) return nullptr;
  }
}

// Reading thread: hands the chunk being filled over and waits until the next one is free.
void hand_over() {
  Pipe& p = g_pipe;
  pthread_mutex_lock(&p.mutex);
  p.chunks[p.writing].full = true;
  pthread_cond_signal(&p.filled);
  p.writing = (p.writing + 1) % kPipeChunks;
  while (p.chunks[p.writing].full) pthread_cond_wait(&p.freed, &p.mutex);
  pthread_mutex_unlock(&p.mutex);
}

// Reading thread: room for `bytes` in the chunk being filled.
unsigned char* room_for(size_t bytes) {
  Pipe& p = g_pipe;
  if (p.chunks[p.writing].used + bytes > kPipeChunkBytes) hand_over();
  Chunk& chunk = p.chunks[p.writing];
  unsigned char* at = chunk.bytes + chunk.used;
  chunk.used += bytes;
  return at;
}

void free_chunks() {
  for (Chunk& chunk : g_pipe.chunks) {
    std::free(chunk.bytes);
    chunk = Chunk{};
  }
}

}  // namespace

bool pipe_start(PieceHandler handler, void* context) {
  // The examining thread allocates, and the C library gives a new thread's
  // allocations an arena of its own that reserves 64 MiB of address space: under a
  // limit on it (ulimit -v) the pieces are examined on the reading thread instead.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
  Pipe& p = g_pipe;
  p.writing = 0;
  p.handler = handler;
  p.context = context;
  p.out_of_memory = false;
  for (Chunk& chunk : p.chunks) {
    chunk.bytes = static_cast<unsigned char*>(std::malloc(kPipeChunkBytes));
    if (chunk.bytes == nullptr) {
      free_chunks();
      return false;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  const int failed = pthread_create(&p.thread, &attr, examine, nullptr);
  pthread_attr_destroy(&attr);
  if (failed != 0) {
    free_chunks();
    return false;
  }
  return true;
}

void pipe_push(const PieceFacts& facts, const ScoreLineEvent& event) {
  // A piece is at most a line buffer's worth (kLineChars), far below a chunk.
  const size_t text = padded(event.length + 1);
  unsigned char* at = room_for(padded(sizeof(Entry)) + text);
  auto* entry = new (at) Entry{event, facts, false};
  entry->event.text = nullptr;
  std::memcpy(at + padded(sizeof(Entry)), event.text, event.length + 1);
}

bool pipe_finish(const PieceFacts& facts) {
  Pipe& p = g_pipe;
  new (room_for(padded(sizeof(Entry)))) Entry{ScoreLineEvent{}, facts, true};
  hand_over();
  pthread_join(p.thread, nullptr);
  free_chunks();
  return !p.out_of_memory;
}

}  // namespace drumrender
