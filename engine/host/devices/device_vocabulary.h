// Names that the engine's device code gives meaning to.
//
// A driver is one device type of the audio device layer, named exactly as the
// layer reports it ("ALSA" and "JACK" here). Two driver names carry rules of
// their own wherever a device type of that name exists: "DirectSound" (the
// Windows default, whose buffer size boot leaves to the driver) and "ASIO"
// (no default device, full duplex on one device, drivers filtered by the
// registry scan). A device is named by the name its driver reports; names are
// compared as exact byte strings unless a rule says otherwise. The label of a
// device is "Driver : Device".
#pragma once

#include <string>
#include <vector>

namespace orvane {

inline constexpr char kDirectSoundDriver[] = "DirectSound";
inline constexpr char kAsioDriver[] = "ASIO";
// A JACK device's server can go away under it (see hot_plug.cpp).
inline constexpr char kJackDriver[] = "JACK";

// Reserved device names, never looked up in a device list.
inline constexpr char kSystemDevice[] = "__system__";  // output: follow the OS default output
inline constexpr char kNoInputDevice[] = "__none__";   // input: none requested / open without input

// Whether an input name asks for a device: neither empty nor "none".
inline bool namesDevice(const std::string& name) { return !name.empty() && name != kNoInputDevice; }

// The synthetic entry of the device report that stands for the OS default.
inline constexpr char kSystemDefaultDeviceName[] = "System Default";

// Separator of a label.
inline constexpr char kLabelSeparator[] = " : ";

// One known device of one driver, in the order the listing produced it.
struct DevicePair {
  std::string driver;
  std::string device;
  bool operator==(const DevicePair&) const = default;
};
using DevicePairs = std::vector<DevicePair>;

}  // namespace orvane
