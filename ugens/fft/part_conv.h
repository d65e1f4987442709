// "PartConv": convolution of a signal with a long impulse response by
// uniformly partitioned overlap-add in the frequency domain, the spectral
// multiply-adds of each partition spread over the blocks until the next.
// "PreparePartConv", a buffer generator, fills a buffer with the response's
// partition spectra: partition i at floats i × F .. i × F + F - 1, the packed
// spectrum of its F/2 samples followed by F/2 zeros.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/fft/fft_service.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::fft {

// The unit's record. K = numPartitions partitions of P = fftSize / 2; each
// block after a partition boundary multiplies partitionsPerBlock of the
// response's partitions (lastBlockPartitions in the last of the
// spareBlocks blocks), so that all K - 1 later ones are in before the next.
struct PartConv : Unit {
  int32_t specBufNum;
  float* sumBuf;
  float* irSpectra;
  int32_t sumBufPos;
  int32_t numPartitions;
  int32_t fullSize;
  int32_t fftSize;
  int32_t partitionSize;
  int32_t inputPos;
  float* inputBuf;
  float* inputSpectrum;
  FftPlan* forwardPlan;
  float* inverseInput;
  float* inverseOutput;
  FftPlan* inversePlan;
  int32_t outputPos;
  float* outputBuf;
  int32_t synthBlockSize;
  int32_t spareBlocks;
  int32_t partitionsPerBlock;
  int32_t lastBlockPartitions;
  int32_t amortCount;
  int32_t partitionsDone;
  SoundBuffer* specBuf;  // the record; its data and size are compared each block
};

void PartConvUnits_Load(PluginInterface* table);

}  // namespace orvane::fft
