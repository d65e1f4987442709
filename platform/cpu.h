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

// Flushes denormals to zero on the calling thread for one scope and puts the
// previous mode back on leaving, for code that runs on a thread it does not
// own (a device's callback thread) and must not change that thread for good.
class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() {
#if defined(__SSE2__)
    mSaved = _mm_getcsr();
    _mm_setcsr(mSaved | 0x8040);
#endif
  }
  ~ScopedFlushDenormals() {
#if defined(__SSE2__)
    _mm_setcsr(mSaved);
#endif
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  unsigned int mSaved = 0;
};

}  // namespace orvane::platform
