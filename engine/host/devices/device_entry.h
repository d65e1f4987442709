// What the engine knows about listed devices and about the open device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// One device of one driver. A name that a driver lists both as an output and
// as an input device has one entry.
struct DeviceEntry {
  std::string name;                  // as the driver reports it
  std::string driver;                // driver type name
  std::vector<double> sampleRates;   // empty when the device was not probed
  std::vector<int32_t> bufferSizes;  // empty when not probed
  int32_t numOutputs = 0;
  int32_t numInputs = 0;
  bool hasOutputs = false;  // a probe found an output channel
  bool hasInputs = false;   // a probe found an input channel
  // Four-character code of the device's connection, most significant byte
  // first; 0 = unknown (the listing knows none).
  uint32_t transport = 0;
};

// The open device; empty strings and zeros when there is none.
struct DeviceInfo {
  std::string name;
  std::string typeName;
  std::vector<double> sampleRates;
  std::vector<int32_t> bufferSizes;
  int32_t numOutputs = 0;   // output channel names
  int32_t numInputs = 0;    // input channel names
  bool hasOutputs = false;  // always false here
  bool hasInputs = false;   // always false here
  uint32_t transport = 0;   // always 0 here
  double sampleRate = 0.0;
  int32_t bufferSize = 0;
  int32_t blockSize = 0;  // the engine block size of the audio callback
  int32_t activeOutputs = 0;
  int32_t activeInputs = 0;
  int32_t outputLatency = 0;
  int32_t inputLatency = 0;
  // The setup's input device; an ASIO device's own name when it has active
  // inputs; empty whenever no input is active.
  std::string inputDeviceName;
};

}  // namespace orvane
