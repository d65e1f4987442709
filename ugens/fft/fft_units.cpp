// The spectral family's load function.
#include "ugens/fft/fft_units.h"

#include "ugens/common/unit_interface.h"
#include "ugens/fft/fft_service.h"
#include "ugens/fft/fft_shared.h"
#include "ugens/fft/fft_transform_units.h"
#include "ugens/fft/part_conv.h"
#include "ugens/fft/pv_units.h"

namespace orvane {

void FftUnits_Load(PluginInterface* table) {
  // The service hands itself to the core before main; doing it here too
  // keeps the slots filled wherever static initialisation ran late.
  Fft_ProvideService();
  UnitInterface_Set(table);
  fft::FftTransformUnits_Load(table);
  fft::PvBinUnits_Load(table);
  fft::PvStateUnits_Load(table);
  fft::PartConvUnits_Load(table);
}

}  // namespace orvane
