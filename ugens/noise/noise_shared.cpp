/*
 * Turns a sample rate and a frequency into a segment length in samples.
 */
#include "ugens/noise/noise_shared.h"

#include "platform/float_to_int.h"

namespace orvane::noise {

int32_t Noise_SegmentLength(double rate, float frequency, int32_t minimum) {
  const float f = frequency > 0.001f ? frequency : 0.001f;
  const double samples = rate / static_cast<double>(f);
  // Tested as a double, before a quotient too large for int32_t is converted.
  const int32_t length = samples < 2147483647.0 ? truncToInt32(samples) : INT32_MAX;
  return length > minimum ? length : minimum;
}

}  // namespace orvane::noise
