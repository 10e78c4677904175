#include "common/headroom.h"

#include <malloc.h>
#include <sys/mman.h>

namespace drumrender {

bool have_headroom(size_t bytes) {
  const size_t held = ::mallinfo2().fordblks;
  if (held >= bytes) return true;
  const size_t need = bytes - held;
  void* room = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, need);
  return true;
}

}  // namespace drumrender
