#include "engine/host/orvane_engine.h"

namespace orvane {

// TODO(devices): switch planning, debounced switching, driver switching,
// system-default mode, input enabling and the device report.

void OrvaneEngine::scheduleDeviceSwitch(const std::string& /*output*/, const std::string& /*input*/,
                                        double /*sampleRate*/, int32_t /*bufferSize*/) {}

std::string OrvaneEngine::switchToSystemMode(const std::string& /*mode*/) { return "not supported yet"; }

SwapResult OrvaneEngine::switchDriver(const std::string& /*driver*/) {
  SwapResult result;
  result.error = "not supported yet";
  return result;
}

std::string OrvaneEngine::enableInputs(int32_t /*count*/) { return "not supported yet"; }

void OrvaneEngine::reportDevices() {}

}  // namespace orvane
