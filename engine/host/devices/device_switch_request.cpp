#include "engine/host/devices/device_switch_request.h"

#include <cmath>
#include <optional>

#include "engine/host/world_settings_check.h"

namespace orvane {

DeviceSwitchRequest readDeviceSwitchRequest(ControlArgs& args) {
  DeviceSwitchRequest request;
  request.output = args.text().value_or("");
  // A rate is a rate whatever kind of number the client sends it as (an
  // int taken as the buffer size would ask a 44100-frame buffer; a 'd' or
  // 'h' left unread would keep the old rate and answer 1).
  if (const std::optional<double> rate = args.number()) request.sampleRate = *rate;
  request.bufferSize = args.int32().value_or(0);
  request.input = args.text().value_or("");
  return request;
}

std::string deviceSwitchNumbersError(const DeviceSwitchRequest& request) {
  const double rate = request.sampleRate;
  // 0 keeps the current rate; any other rate below the engine's lowest is no
  // rate a device means.
  if (!std::isfinite(rate) || rate < 0.0 || (rate > 0.0 && rate < kMinSampleRate) || rate > kMaxSwitchSampleRate)
    return "invalid sample rate";
  if (request.bufferSize < 0 || request.bufferSize > kMaxSwitchBufferSize) return "invalid buffer size";
  return {};
}

}  // namespace orvane
