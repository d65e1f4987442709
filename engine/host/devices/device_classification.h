// List functions that prepare the device report: outputs and inputs of a
// listing, each device kept once, and the mode tags of a driver's group.
#pragma once

#include <string>
#include <vector>

#include "engine/host/devices/device_entry.h"

namespace orvane {

struct DeviceClassification {
  // Some entry has driver "PipeWire", or driver "ALSA" and name
  // "PipeWire Sound Server".
  bool pipeWire = false;
  // No input device is left while the setup names one.
  bool noInputs = false;
  std::vector<DeviceEntry> outputs;        // numOutputs > 0, in listing order
  std::vector<DeviceEntry> inputs;         // numInputs > 0, in listing order
  std::vector<DeviceEntry> uniqueOutputs;  // outputs, one per name, preferring currentDriver
  std::vector<DeviceEntry> uniqueInputs;   // inputs, the same way
};
[[nodiscard]] DeviceClassification classifyDevices(const std::vector<DeviceEntry>& entries,
                                                   const std::string& currentInputName,
                                                   const std::string& currentDriver);

// Keeps each device name once: under the given driver when that driver lists
// it, else under the first driver that does; the given driver's entries come
// first, in order.
void dedupeDevicesPreferringDriver(std::vector<DeviceEntry>& entries, const std::string& driver);

struct DeviceModeTags {
  std::vector<std::string> tags;  // one per name; empty when untagged
  bool synthetic = false;         // the report shows a synthetic default entry first
  std::string syntheticName;
  std::string syntheticTag;
};
// In the default driver's group, the default device is tagged
// "follows-default" and the exclusive one "exclusive-duplex". When no listed
// name follows the default, every group but ASIO gets a synthetic
// "follows-default,synthetic" entry named defaultName.
[[nodiscard]] DeviceModeTags deviceModeTags(const std::string& groupDriver, const std::vector<std::string>& names,
                                            const std::string& defaultDriver, const std::string& defaultName,
                                            const std::string& exclusiveName);

// Buffer sizes both lists offer, in the order of a; an empty list or an empty
// intersection gives the other list (a when both have members).
[[nodiscard]] std::vector<int32_t> intersectSizes(const std::vector<int32_t>& a, const std::vector<int32_t>& b);

// What hot-plug compares to tell a real change of the device set: per entry
// the name, the output and input counts and the transport code, fields
// separated by 0x1F and entries ended by 0x1E.
[[nodiscard]] std::string deviceListSignature(const std::vector<DeviceEntry>& entries);

}  // namespace orvane
