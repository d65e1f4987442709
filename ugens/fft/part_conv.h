// "PartConv": convolution of a signal with a long impulse response by
// uniformly partitioned overlap-add in the frequency domain, the spectral
// multiply-adds of each partition spread over the blocks until the next.
// "PreparePartConv", a buffer generator, fills a buffer with the response's
// partition spectra: partition i at floats i × F .. i × F + F - 1, the packed
// spectrum of its F/2 samples followed by F/2 zeros.
#pragma once

namespace orvane {
struct PluginInterface;
}

namespace orvane::fft {

void PartConvUnits_Load(PluginInterface* table);

}  // namespace orvane::fft
