// What a device switch has to do, decided before anything is touched: on
// which driver the named devices live, whether the driver changes, which
// input goes with the output, which rate to ask for and why, how many input
// channels to open, and whether the switch can reconfigure the running
// device (hot) or must stop the engine and rebuild it (cold).
//
// The planner only reads its two records. The switch calls it once with the
// rate lists and channel counts unknown, looks those up for the devices the
// first plan settled on, and calls it again; the second plan is carried out.
//
//   SwitchPlan first = planDeviceSwitch(request, context);
//   if (first.error.empty()) { /* fill context.outputRates, ... */ }
//   SwitchPlan plan = planDeviceSwitch(request, context);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/swap_result.h"

namespace orvane {

// What a device switch is asked for. Every field has its default, so that a
// request names only what it changes: {.output = "Speakers"}.
struct SwitchRequest {
  std::string output{};     // empty keeps; "__system__" follows the system default
  std::string input{};      // empty chooses; "__none__" opens without input
  double sampleRate = 0.0;  // 0 or less: not specified
  int32_t bufferSize = 0;   // below 1: not specified
  bool forceCold = false;
  SwapOrigin origin = SwapOrigin::User;  // a client's request, or hot-plug and recovery
};

struct SwitchContext {
  bool hasDeviceManager = false;
  std::string currentDriver;  // the open device's type, else the manager's current type
  std::string preferredDriver;
  std::string pinnedDevice;
  DevicePairs pairs;  // every entry of the cached listing
  std::string currentDeviceName;
  double currentRate = 0.0;
  int32_t currentOutputs = 0;
  int32_t currentInputs = 0;
  int32_t configuredInputs = 0;     // numInputs as configured at boot
  std::vector<double> outputRates;  // of the requested output; empty until looked up
  std::vector<double> inputRates;   // of the first plan's input
  int32_t planInputChannels = -1;   // listed inputs of the first plan's input, when it enabled inputs
  int32_t outputChannels = -1;      // listed outputs of the requested output
  int32_t inputChannels = -1;       // listed inputs of the first plan's input
  int32_t rememberedRate = 0;       // last rate of the requested output; 0 when none
};

struct SwitchPlan {
  std::string error;  // not empty: the request cannot be carried out
  bool driverChange = false;
  std::string newDriver;
  std::string newDevice;           // the device as found on newDriver
  bool keepCurrentDriver = false;  // the devices exist only on the current driver, not the preferred one
  std::string input;
  double sampleRate = 0.0;  // 0 or less: keep the device's rate
  bool rateFromNearest = false;
  bool rateFromMemory = false;
  int32_t inputChannels = -1;  // -1: leave as is
  int32_t configuredInputChannels = 0;
  int32_t listedInputChannels = -1;
  bool channelChange = false;
  bool cold = false;
};

[[nodiscard]] SwitchPlan planDeviceSwitch(const SwitchRequest& request, const SwitchContext& context);

// The driver a request resolves its names under, and whether the current
// driver was kept over the preferred one. Only a client's request looks at
// the preferred driver.
[[nodiscard]] std::pair<std::string, bool> chooseSwitchDriver(bool clientRequest, const std::string& preferredDriver,
                                                              const std::string& currentDriver,
                                                              const std::string& output, const std::string& input,
                                                              const DevicePairs& pairs);

// Empty when the name needs nothing or is found on the driver (recording a
// driver change in the plan when it lives on another one); else the error.
[[nodiscard]] std::string checkDeviceOnDriver(const std::string& name, const std::string& driver,
                                              const std::string& currentDriver, const DevicePairs& pairs,
                                              SwitchPlan& plan);

// 0 when rates is empty, rate is not above 0, or the rate is listed (as
// integers); else the listed rate nearest to it, the earliest on a tie.
[[nodiscard]] double nearestSupportedRate(const std::vector<double>& rates, double rate);

// requested when 0 or more; else configured (negative meaning 64, 0 meaning
// 2). A deviceCount above 0 caps the result.
[[nodiscard]] int32_t inputChannelCount(int32_t requested, int32_t configured, int32_t deviceCount);

}  // namespace orvane
