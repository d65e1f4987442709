// The spectral family: the FFT service (fft_service, real_fft), "FFT",
// "IFFT" and "FFTTrigger" (fft_transform_units), the phase-vocoder units
// (pv_driver, pv_units, pv_state_units) and partitioned convolution with its
// buffer generator (part_conv).
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table for the whole family and registers the
// transform units, the phase-vocoder units and "PartConv" in that order.
void FftUnits_Load(PluginInterface* table);

}  // namespace orvane
