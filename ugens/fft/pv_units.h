// The phase-vocoder units: in-place changes of a spectral buffer's frame
// whenever the chain carries its number. PvBinUnits_Load registers the 23
// units that keep no frame data, PvStateUnits_Load the eight that do.
#pragma once

namespace orvane {
struct PluginInterface;
}

namespace orvane::fft {

void PvBinUnits_Load(PluginInterface* table);
void PvStateUnits_Load(PluginInterface* table);

}  // namespace orvane::fft
