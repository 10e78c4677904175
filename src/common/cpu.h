// Processor helpers shared by the threaded reader, the render pool and the SIMD
// loops: a spin-wait hint and the one question asked of the processor at run time.
//
// Both are cheap and never fail: on a processor other than x86 the hint does
// nothing and AVX2 is never reported.
#pragma once

namespace drumrender {

// Tells the processor that the caller spins on a value another thread will change
// (the x86 pause instruction); nothing elsewhere.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether this processor runs AVX2 instructions (asked once, then remembered).
inline bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace drumrender
