// The audio driver the engine selects when nobody asked for another one.
//
// Where a Windows build would open DirectSound, this platform opens ALSA: the
// one device type JUCE always offers here. The engine's own name-keyed rules
// for "DirectSound" and "ASIO" stay in place and only apply when a device type
// of that name exists (a test's fake types, or another platform).
#pragma once

namespace orvane::platform {

inline constexpr char kDefaultAudioDriver[] = "ALSA";

}  // namespace orvane::platform
