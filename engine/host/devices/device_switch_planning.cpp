/*
 * Turns a switch request and a record of the current device state into a plan by computation
 * alone. The driver is settled first, then the rate, then the inputs, and last whether the switch
 * is cold; each step reads what the earlier ones left in the plan, so their order matters. A name
 * that cannot be resolved ends planning at once, before any rate or channel decision. With empty
 * rate lists and counts of -1, as on a first call, the nearest-rate and channel-change tests have
 * no effect.
 */
#include "engine/host/devices/device_switch_planning.h"

#include <algorithm>
#include <cmath>

#include "engine/host/devices/device_limits.h"
#include "engine/host/devices/device_lookup.h"
#include "platform/float_to_int.h"

namespace orvane {

std::pair<std::string, bool> chooseSwitchDriver(bool clientRequest, const std::string& preferredDriver,
                                                const std::string& currentDriver, const std::string& output,
                                                const std::string& input, const DevicePairs& pairs) {
  if (!clientRequest || preferredDriver.empty() || preferredDriver == currentDriver) return {currentDriver, false};
  const bool onPreferred =
      isUsableDeviceName(pairs, preferredDriver, output) && isUsableDeviceName(pairs, preferredDriver, input);
  const bool onCurrent =
      isUsableDeviceName(pairs, currentDriver, output) && isUsableDeviceName(pairs, currentDriver, input);
  // If neither driver can serve both names, the preferred one stands and the later name check
  // decides.
  if (!onPreferred && onCurrent) return {currentDriver, true};
  return {preferredDriver, false};
}

std::string checkDeviceOnDriver(const std::string& name, const std::string& driver, const std::string& currentDriver,
                                const DevicePairs& pairs, SwitchPlan& plan) {
  if (name.empty() || name == kSystemDevice || name == kNoInputDevice) return {};
  const DeviceMatch m = findDeviceForDriver(driver, name, pairs);
  if (m.found) {
    // Compared with the current driver, not the one searched, so a match on the preferred driver
    // counts as a change. The first change recorded wins: the output is checked before the input,
    // so its driver and device stay.
    if (m.driver != currentDriver && !plan.driverChange) {
      plan.driverChange = true;
      plan.newDriver = m.driver;
      plan.newDevice = m.device;
    }
    return {};
  }
  return "device '" + name + "' not available on driver '" + (driver.empty() ? std::string("(none)") : driver) + "'";
}

double nearestSupportedRate(const std::vector<double>& rates, double rate) {
  // The negated test also catches NaN. To the caller, 0 means there is no reason to change the
  // rate.
  if (rates.empty() || !(rate > 0.0)) return 0.0;
  const int32_t wanted = truncToInt32(rate);
  for (double r : rates)
    if (truncToInt32(r) == wanted) return 0.0;
  double best = rates.front();
  for (double r : rates)
    if (std::fabs(r - rate) < std::fabs(best - rate)) best = r;
  return best;
}

int32_t inputChannelCount(int32_t requested, int32_t configured, int32_t deviceCount) {
  int32_t count = requested;
  if (count < 0) count = configured < 0 ? kMaxDeviceChannels : (configured == 0 ? 2 : configured);
  // A count of 0 or less is unknown and caps nothing: configured 0 gives 2, which a one-channel
  // device lowers to 1.
  if (deviceCount > 0) count = std::min(count, deviceCount);
  return count;
}

SwitchPlan planDeviceSwitch(const SwitchRequest& request, const SwitchContext& context) {
  SwitchPlan plan;
  plan.input = request.input;
  plan.sampleRate = request.sampleRate;

  if (context.hasDeviceManager) {
    const auto [driver, keep] = chooseSwitchDriver(request.origin == SwapOrigin::User, context.preferredDriver,
                                                   context.currentDriver, request.output, request.input, context.pairs);
    plan.keepCurrentDriver = keep;
    plan.error = checkDeviceOnDriver(request.output, driver, context.currentDriver, context.pairs, plan);
    if (!plan.error.empty()) return plan;
    plan.error = checkDeviceOnDriver(request.input, driver, context.currentDriver, context.pairs, plan);
    if (!plan.error.empty()) return plan;
    // An ASIO device is its own input.
    if (plan.driverChange && plan.newDriver == kAsioDriver && !request.output.empty() && !namesDevice(plan.input))
      plan.input = plan.newDevice;
  }

  if (!(plan.sampleRate > 0.0)) {
    double r = nearestSupportedRate(context.outputRates, context.currentRate);
    // The input is consulted only when the output raises no objection: at 48000, outputs {44100,
    // 48000} give 0, then inputs {44100} give 44100.
    if (r == 0.0) r = nearestSupportedRate(context.inputRates, context.currentRate);
    if (r != 0.0) {
      plan.sampleRate = r;
      plan.rateFromNearest = true;
    }
  }

  bool coldForInputs = false;
  // Going from no inputs to some alters the World's channel count, so this is cold whatever the
  // rate.
  if (namesDevice(plan.input) && context.currentInputs == 0) {
    const int32_t c = inputChannelCount(-1, context.configuredInputs, 0);
    plan.configuredInputChannels = c;
    plan.listedInputChannels = context.planInputChannels;
    plan.inputChannels = context.planInputChannels > 0 ? std::min(context.planInputChannels, c) : c;
    coldForInputs = true;
  } else {
    coldForInputs = request.forceCold;
  }

  // Memory comes last, so a rate taken from the device's list outranks it.
  if (!(plan.sampleRate > 0.0) && !request.output.empty() && context.rememberedRate > 0) {
    plan.sampleRate = context.rememberedRate;
    plan.rateFromMemory = true;
  }

  if (coldForInputs) {
    plan.cold = true;
  } else {
    if (context.hasDeviceManager)
      plan.channelChange = (context.outputChannels > 0 && context.outputChannels != context.currentOutputs) ||
                           (context.inputChannels > 0 && context.inputChannels != context.currentInputs);
    // Asking for exactly the current rate stays hot.
    plan.cold =
        plan.channelChange || plan.driverChange || (plan.sampleRate > 0.0 && plan.sampleRate != context.currentRate);
  }
  return plan;
}

}  // namespace orvane
