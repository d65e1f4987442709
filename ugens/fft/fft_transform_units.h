// "FFT", "IFFT" and "FFTTrigger": signals to spectral frames in a buffer and
// back, and a trigger that announces a buffer's frames without analysing.
// The chain output carries the buffer number in blocks with a new frame and
// -1 in the others.
#pragma once

namespace orvane {
struct PluginInterface;
}

namespace orvane::fft {

void FftTransformUnits_Load(PluginInterface* table);

}  // namespace orvane::fft
