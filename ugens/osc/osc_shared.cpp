#include "ugens/osc/osc_shared.h"

#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"

namespace orvane::oscillators {

bool TableSizeUsable(Unit* unit, int32_t size, int32_t minSize, const char* name) {
  const char* text = nullptr;
  if (size > kMaxTableSamples) {
    text = "Warning: wave table too big (%s)\n";
  } else if (size < minSize || (size & (size - 1)) != 0) {
    text = "Warning: size of wavetable not a power of two (%s)\n";
  }
  if (!text) return true;
  if (unit->mWorld->mVerbosityLevel >= -1) UnitInterface_Get()->printLog(text, name);
  return false;
}

}  // namespace orvane::oscillators
