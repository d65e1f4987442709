// The device layer's drivers as the engine makes them: a driver whose
// scans and probes reach a device server (JACK's, over its socket) makes
// them through the device calls' bound (platform/device_server_call.h), so
// that a server that does not answer holds no boot, listing or switch,
// and no quit, for longer than that bound.
//
// A scan that does not return in time, or is refused (an earlier call has
// not returned, the program is quitting), leaves the driver listing no
// device, and the driver says why (serverSilence); a probe that does not
// return makes no device. What a scan left behind is the call's, as with
// every call abandoned: the driver's own objects stay with it until it
// returns.
//
// While a change of driver runs on a thread (changeDeviceType), a server's
// driver lists and makes no device on it: the change opens no device of
// that driver, and the caller opens the one it wants.
//
// A manager made with its servers' scans put off lists no device of those
// drivers until resumeServerScans: a boot on another driver waits on no
// server at all.
//
//   auto manager = makeDeviceManager(ServerScans::Deferred);
//   ... manager->getAvailableDeviceTypes() ...     // no JACK client opened
//   if (resumeServerScans(*manager)) ...            // JACK scanned at its next scan
#pragma once

#include <memory>
#include <string>

namespace juce {
class AudioDeviceManager;
class AudioIODeviceType;
}  // namespace juce

namespace orvane {

enum class ServerScans { Now, Deferred };

// JUCE's device manager with the drivers of this platform, those that talk
// to a server made with the bound.
[[nodiscard]] std::unique_ptr<juce::AudioDeviceManager> makeDeviceManager(ServerScans scans = ServerScans::Now);

// Lets the manager's server drivers scan again; true when one had been put
// off (the caller then rescans it).
bool resumeServerScans(juce::AudioDeviceManager& manager);

// Why the driver lists nothing: its server did not answer its last scan
// ("the JACK server did not answer within 8 s"), or empty when it did or
// the driver has no server.
[[nodiscard]] std::string serverSilence(const juce::AudioIODeviceType& type);

}  // namespace orvane
