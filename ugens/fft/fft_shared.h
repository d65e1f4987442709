// What the spectral units share (internal to ugens/fft/):
// the allocator over the real-time pool, the no-frame
// calculation function, the buffer lookups and the two coordinate
// conversions of a spectral buffer.
//
// A spectral buffer's first `samples` floats hold one packed spectrum
// (ugens/fft/real_fft.h): dc, nyquist, then numBins = (samples - 2) / 2
// pairs, (real, imaginary) when mCoord is kSpectrumComplex and (magnitude,
// phase) when it is kSpectrumPolar.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/fft/fft_service.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::fft {

inline constexpr int32_t kSpectrumComplex = 1;
inline constexpr int32_t kSpectrumPolar = 2;

// The synth's block size.
inline int32_t Unit_SynthBlockSize(const Unit* unit) { return unit->mParent->mAudioRate->mBlockLength; }

// Calculation function: -1 on the chain output (held over the block at
// audio rate).
void FftUnit_NoFrame(Unit* unit, int32_t n);

// The FftAllocator over the unit's World's real-time pool.
void* FftUnit_Alloc(void* world, size_t bytes);
void FftUnit_Free(void* world, void* block);
inline FftAllocator FftUnit_Allocator(World* world) { return {FftUnit_Alloc, FftUnit_Free, world}; }

// The buffer a chain or buffer-number value names (Unit_ResolveBuffer);
// out of range: world buffer 0 when `fallBackToZero`, else none.
SoundBuffer* Fft_FindBuffer(Unit* unit, float number, bool fallBackToZero);

// A buffer that holds a spectrum the units may work on: data, and at least
// dc, nyquist and one pair.
inline bool Spectrum_Usable(const SoundBuffer* b) { return b && b->mData && b->mSamples >= 4; }
inline int32_t Spectrum_NumBins(const SoundBuffer* b) { return (b->mSamples - 2) >> 1; }

// In-place conversions, each a no-op unless the buffer is in the other form.
void Spectrum_ToComplexApx(SoundBuffer* buffer);
void Spectrum_ToPolarApx(SoundBuffer* buffer);

}  // namespace orvane::fft
