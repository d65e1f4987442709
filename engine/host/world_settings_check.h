// Whether the World can come up with the engine's settings: the limits the
// World's own bring-up holds its options to, checked by the host before the
// runtime starts, so that a refused boot names the option at fault instead
// of leaving a server without a World.
//
// The World stays the authority: a bring-up that fails for a reason these
// checks do not know (real-time memory too small for the tables, say) is
// still caught after it, and worldSettingsSummary then names every value.
#pragma once

#include <cstdint>
#include <string>

#include "engine/host/devices/live_device_settings.h"
#include "engine/host/engine_config.h"

namespace orvane {

// The lowest rate the engine runs at, at boot and after a switch: below it
// no device means the number, and a World and headless driver at such a rate
// render a block every few seconds (or never).
inline constexpr double kMinSampleRate = 8000.0;

// Why the World cannot come up with these options, the device's live
// settings (channel defaults already applied) and this block size, naming
// the option and its value; empty when nothing the host checks is wrong.
[[nodiscard]] std::string worldSettingsError(const EngineConfig& config, const LiveDeviceSettings& live,
                                             int32_t blockSize);

// Every value the World is built from, as the options name them ("-S 48000
// -z 128 -n 1024 ..."), for a failure the checks above did not foresee.
[[nodiscard]] std::string worldSettingsSummary(const EngineConfig& config, const LiveDeviceSettings& live,
                                               int32_t blockSize);

}  // namespace orvane
