// Device names as the operating system decorates them, and lookup of devices
// among the known (driver, device) pairs.
//
// The system may list a device again with a numeric suffix ("Speakers (2)")
// after it reappears, so a name the user remembers still finds its device:
// two names are equivalent when they are equal or one is the other plus
// " (<digits>)". None of these functions touches the audio device layer.
#pragma once

#include <string>
#include <vector>

#include "engine/host/devices/device_vocabulary.h"

namespace orvane {

// name is base followed by " (" digits ")", with at least one digit.
[[nodiscard]] bool hasNumericSuffix(const std::string& name, const std::string& base);
// Equal, or either has a numeric suffix over the other.
[[nodiscard]] bool namesEquivalent(const std::string& a, const std::string& b);
// False for an empty name; else some entry is equivalent to it.
[[nodiscard]] bool anyNameEquivalent(const std::vector<std::string>& list, const std::string& name);
// Narrower: some entry equals name or has a numeric suffix over it (an entry
// shorter than name never counts).
[[nodiscard]] bool listHasNameOrSuffixed(const std::string& name, const std::vector<std::string>& list);

// The listed form of a name: the entry equal to it, else the first entry with
// a numeric suffix over it, else the name unchanged (also when empty).
[[nodiscard]] std::string canonicalDeviceName(const std::string& name, const std::vector<std::string>& list);
// Index of the first entry equal to the listed form; -1 when empty or absent.
[[nodiscard]] int indexOfDeviceName(const std::string& name, const std::vector<std::string>& list);
// The entry at indexOfDeviceName, or empty.
[[nodiscard]] std::string canonicalDeviceNameOrEmpty(const std::string& name, const std::vector<std::string>& list);

struct DeviceMatch {
  std::string driver;
  std::string device;
  bool found = false;
};

// The first pair whose device equals name, else the first whose device has a
// numeric suffix over it; not found for an empty name.
[[nodiscard]] DeviceMatch findDevice(const std::string& name, const DevicePairs& pairs);
// findDevice over the pairs of one driver (exact name), or all when driver is empty.
[[nodiscard]] DeviceMatch findDeviceForDriver(const std::string& driver, const std::string& name,
                                              const DevicePairs& pairs);
// Device names of one driver in order; every device name when driver is empty.
[[nodiscard]] std::vector<std::string> devicesOfDriver(const DevicePairs& pairs, const std::string& driver);
// True for an empty name and the reserved names; else whether the driver lists it.
[[nodiscard]] bool isUsableDeviceName(const DevicePairs& pairs, const std::string& driver, const std::string& name);

// Checks the names of a switch request against the listed device names.
// Returns "unknown output device: '<output>'" or "unknown input device:
// '<input>'" (the output is checked first), or empty when both may be used.
[[nodiscard]] std::string validateDeviceNames(const std::string& output, const std::string& input,
                                              const std::vector<std::string>& names);

// What to do after a hot-plug event so that the devices the user asked for
// come back: switch to the preferred output (with the preferred input when
// that is listed too), or only enable the preferred input when no input is
// active. Nothing when neither applies.
struct PreferredDeviceReturn {
  bool switchOutput = false;
  bool enableInput = false;
  std::string output;
  std::string input;
};
[[nodiscard]] PreferredDeviceReturn preferredDeviceReturn(const std::string& preferredOutput,
                                                          const std::string& preferredInput,
                                                          const std::string& currentOutput, int activeInputCount,
                                                          const std::vector<std::string>& names);

}  // namespace orvane
