// The numbers the device code opens devices with when nobody named one.
#pragma once

#include <cstdint>

namespace orvane {

// A channel count nobody gave (a negative "-i" or "-o", a switch that opens
// every output): as many as the device offers, up to this many.
inline constexpr int32_t kMaxDeviceChannels = 64;

// The buffer size a cold switch whose rebuild failed falls back to.
inline constexpr int32_t kSafeBufferSize = 128;

// The usual range of buffer sizes: with no "-Z", boot takes the first size
// the device lists within it.
inline constexpr int32_t kUsualBufferSizeMin = 128;
inline constexpr int32_t kUsualBufferSizeMax = 1024;

}  // namespace orvane
