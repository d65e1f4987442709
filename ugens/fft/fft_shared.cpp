/*
 * Gives the spectral units a pool allocator, buffer lookup and in-place conversion between complex
 * and polar bins. Both conversions trade accuracy for table lookups, skip dc and nyquist, which
 * have no phase, and update mCoord last so that the tag matches the data.
 */
#include "ugens/fft/fft_shared.h"

#include <numbers>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/static_tables.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/zero_output.h"

namespace orvane::fft {

void FftUnit_NoFrame(Unit* unit, int32_t n) { Unit_HoldOutput(unit, 0, -1.f, n); }

void* FftUnit_Alloc(void* world, size_t bytes) {
  return UnitInterface_Get()->rtAlloc(static_cast<World*>(world), bytes);
}

void FftUnit_Free(void* world, void* block) { UnitInterface_Get()->rtFree(static_cast<World*>(world), block); }

SoundBuffer* Fft_FindBuffer(Unit* unit, float number, bool fallBackToZero) {
  if (SoundBuffer* b = Unit_ResolveBuffer(unit, number)) return b;
  World* world = unit->mWorld;
  return (fallBackToZero && world->mNumBuffers && world->mBuffers) ? world->mBuffers : nullptr;
}

void Spectrum_ToComplexApx(SoundBuffer* buffer) {
  if (buffer->mCoord != kSpectrumPolar) return;
  const float* sine = SpectralSineTable();
  float* p = buffer->mData + 2;
  const int32_t numBins = Spectrum_NumBins(buffer);
  for (int32_t k = 0; k < numBins; ++k, p += 2) {
    const float mag = p[0];
    // The mask keeps any phase, a non-finite one included, inside the table.
    const int32_t i = truncToInt32(static_cast<double>(p[1]) * 1303.7972938088067) & kSpectralSineMask;
    // The scale above makes pi / 2 equal 2048 table steps, so adding 2048 to the sine index reads
    // the cosine.
    p[0] = mag * sine[(i + 2048) & kSpectralSineMask];
    p[1] = mag * sine[i];
  }
  buffer->mCoord = kSpectrumComplex;
}

namespace {

// Index into the atan and secant tables for a ratio in [-1, 1]; a ratio made
// of non-finite values lands at an end instead of outside the tables.
int32_t AtanIndex(float ratio) {
  // Maps -1 to 0, 0 to 1024 and 1 to 2048, the layout StaticAtan_Build fills.
  const int32_t j = truncToInt32(ratio * 1024.f + 1024.f);
  if (j < 0) return 0;  // INT32_MIN (NaN, out of range) included
  return j > kStaticAtanSize - 1 ? kStaticAtanSize - 1 : j;
}

}  // namespace

void Spectrum_ToPolarApx(SoundBuffer* buffer) {
  if (buffer->mCoord != kSpectrumComplex) return;
  constexpr double kPi = std::numbers::pi;
  float* p = buffer->mData + 2;
  const int32_t numBins = Spectrum_NumBins(buffer);
  for (int32_t k = 0; k < numBins; ++k, p += 2) {
    const float re = p[0], im = p[1];
    const float a = std::abs(re), b = std::abs(im);
    // Dividing by the larger part keeps the ratio within the tables. For re = 2, im = 1 the ratio
    // 0.5 gives j = 1536, magnitude 2 * 1.118 = 2.236 and phase 0.464.
    if (a > b) {
      const int32_t j = AtanIndex(im / re);
      p[0] = a * StaticSecantTable[j];
      p[1] = re > 0.f ? StaticAtanTable[j] : static_cast<float>(static_cast<double>(StaticAtanTable[j]) + kPi);
    } else if (b > 0.f) {
      const int32_t j = AtanIndex(re / im);
      p[0] = b * StaticSecantTable[j];
      // Phases run from -pi / 4 to 7 pi / 4, not -pi to pi: re = 1, im = -2 gives 3 pi / 2 + 0.464
      // = 5.176.
      p[1] = static_cast<float>((im > 0.f ? kPi / 2 : 3 * kPi / 2) - static_cast<double>(StaticAtanTable[j]));
    } else {
      // Reached when both parts are 0, and also when im is NaN, since both comparisons are then
      // false.
      p[0] = 0.f;
      p[1] = 0.f;
    }
  }
  buffer->mCoord = kSpectrumPolar;
}

}  // namespace orvane::fft
