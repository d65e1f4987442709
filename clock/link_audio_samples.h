// The sample formats of Link Audio: buffers travel as 16-bit integers; the
// engine's samples are floats.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/float_to_int.h"

namespace orvane {

// Largest sample a 16-bit buffer carries, as a float: 32767 / 32768.
inline constexpr float kLinkAudioMaxSample = 0.999969482421875f;

// A float sample as a 16-bit integer: clamped to [-1, 32767/32768], scaled
// by 32768 and rounded to the nearest integer, halves away from zero. A
// sample that is not a number is silence.
inline int16_t linkAudioSampleFromFloat(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float clamped = x < -1.f ? -1.f : (x > kLinkAudioMaxSample ? kLinkAudioMaxSample : x);
  return static_cast<int16_t>(truncToInt32(std::round(static_cast<double>(clamped) * 32768.0)));
}

// A received 16-bit sample as a double: x / 32768.
inline double linkAudioSampleToDouble(int16_t x) noexcept { return static_cast<double>(x) * (1.0 / 32768.0); }

// Interleaves one or two float channels into 16-bit samples (frames x
// channels samples); right null means one channel.
inline void interleaveLinkAudioSamples(int16_t* out, const float* left, const float* right, uint64_t frames) noexcept {
  if (right == nullptr) {
    for (uint64_t i = 0; i < frames; ++i) out[i] = linkAudioSampleFromFloat(left[i]);
    return;
  }
  for (uint64_t i = 0; i < frames; ++i) {
    out[2 * i] = linkAudioSampleFromFloat(left[i]);
    out[2 * i + 1] = linkAudioSampleFromFloat(right[i]);
  }
}

}  // namespace orvane
