// Processor-specific operations, kept in one place so the rest of the tree
// stays portable: the spin-wait hint, run-time vector-width detection and
// the denormal mode of the calling thread.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace orvane::platform {

// Hint for a spin-wait loop: lets the sibling hyperthread run and saves
// power while a lock word is polled. Does nothing where there is no such
// instruction.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// True when the processor executes AVX2. Decided once per process; code that
// picks an eight-float kernel must give the same bits as the SSE2 one.
bool cpu_has_avx2();

// Flushes denormal results to zero and treats denormal inputs as zero on the
// calling thread (MXCSR bits 15 and 6), so filters decaying towards zero do not
// fall onto the slow path. Affects only the calling thread.
inline void cpu_flush_denormals() {
#if defined(__SSE2__)
  _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

}  // namespace orvane::platform
