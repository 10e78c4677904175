// Address space asked for ahead of a library that does not survive a failed
// allocation: GLib (under libsmf) aborts the process, libsndfile can crash.
//
// have_headroom maps the bytes and gives them back at once, touching nothing, so
// it costs no memory and tells whether that much could be had just then (an
// address-space limit, ulimit -v, is what makes allocations fail here). Memory the
// allocator already holds free counts towards it. Nothing here fails.
#pragma once

#include <cstddef>

namespace drumrender {

// Whether bytes more could be allocated now.
bool have_headroom(size_t bytes);

}  // namespace drumrender
