// The FFT service: plans, the process-wide window and cosine tables, and the
// steps around the real transform (copy in, window, zero padding, transform,
// copy out). Units reach it through the interface's four FFT slots, which
// the service fills through server/fft_service_hook.h.
//
// A plan and its work buffer are one block from the caller's allocator (the
// units use the real-time pool). Tables come from the process heap, 64-byte
// aligned, and are never freed: log2 sizes 3..15 are built before main, the
// others by the first plan that needs them, each slot published whole
// through an atomic pointer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

enum FftWindowType : int16_t { kFftWindowNone = -1, kFftWindowSine = 0, kFftWindowHann = 1 };

inline constexpr uint32_t kFftMinSize = 8;
inline constexpr uint32_t kFftMaxSize = 262144;
inline constexpr int32_t kFftTableSlots = 19;  // log2 sizes 0 .. 18

struct FftAllocator {
  void* (*alloc)(void* context, size_t bytes);
  void (*free)(void* context, void* block);
  void* context;
};

struct FftPlan {
  uint32_t fullSize;    // N, a power of two in 8 .. 262144
  uint32_t windowSize;  // samples taken (forward) or returned (inverse), 1 .. N
  uint32_t log2FullSize;
  uint32_t log2WindowSize;  // ceil(log2(windowSize))
  int16_t windowType;       // FftWindowType
  float* input;             // the caller's: windowSize samples or N floats of spectrum
  float* output;            // the caller's: N floats
  float* work;              // N floats in the plan's block, 128-byte aligned
  float scale;              // 1
};

// Null for a size that is not a power of two in 8 .. 262144, a window size
// of 0 or above fullSize, a window type outside -1 .. 1, a table that cannot
// be built, or an allocator that returns null. direction is not kept: a
// plan serves both transforms.
FftPlan* Fft_Create(size_t fullSize, size_t windowSize, int16_t windowType, float* input, float* output,
                    int32_t direction, FftAllocator* allocator);
// windowSize samples of input, windowed and zero padded, to N floats of
// packed spectrum in output.
void Fft_Forward(FftPlan* plan);
// N floats of packed spectrum in input to output: windowSize windowed
// samples, then zeros up to N.
void Fft_Inverse(FftPlan* plan);
void Fft_Destroy(FftPlan* plan, FftAllocator* allocator);

// Builds the start-up tables (log2 sizes 3..15) once; later calls return.
void Fft_InitTables();
// Builds the tables and hands the service to the core (the interface's FFT
// slots and World_New's table build). Runs before main; calling it again is
// harmless.
void Fft_ProvideService();

// The cosine table of 2^log2Size (2^log2Size / 4 + 1 floats of
// cos(2 pi i / N)), built when missing; null when it cannot be.
const float* Fft_CosineTable(uint32_t log2Size);
// The periodic window table of type sine or Hann of 2^log2Size floats,
// built when missing; null when it cannot be (or for type none).
const float* Fft_WindowTable(int16_t windowType, uint32_t log2Size);

// Multiplies data[0 .. count) by the window of (windowType, log2WindowSize)
// unless the type is none, then by scale unless it is 1, and zeroes
// data[count .. totalCount).
void Fft_ApplyWindow(float* data, uint32_t count, uint32_t totalCount, uint32_t log2WindowSize, int16_t windowType,
                     float scale);

// atan((j - 1024) / 1024) and 1 / cos of it, j = 0 .. 2048, built with the
// start-up tables: the spectral units' polar conversion reads them.
inline constexpr int32_t kStaticAtanSize = 2049;
extern float StaticAtanTable[kStaticAtanSize];
extern float StaticSecantTable[kStaticAtanSize];

}  // namespace orvane
