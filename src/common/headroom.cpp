#include "common/headroom.h"

#include <malloc.h>
#include <sys/mman.h>

namespace drumrender {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DRUMRENDER_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRUMRENDER_SANITIZED_ALLOCATOR 1
#endif

// Free memory the C library's allocator holds. Under a sanitizer the allocations are
// the sanitizer's, and the C library's arenas, which mallinfo2 walks, were never set
// up (walking them from a thread crashed): none is counted then.
size_t held_free() {
#if defined(DRUMRENDER_SANITIZED_ALLOCATOR)
  return 0;
#else
  return ::mallinfo2().fordblks;
#endif
}

}  // namespace

bool have_headroom(size_t bytes) {
  const size_t held = held_free();
  if (held >= bytes) return true;
  const size_t need = bytes - held;
  void* room = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, need);
  return true;
}

}  // namespace drumrender
