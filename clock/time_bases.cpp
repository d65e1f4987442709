/*
 * Stateless conversions between system time, NTP time, sample positions and beat phase; roundings
 * and truncations to int64 all end in truncToInt64.
 */
#include "clock/time_bases.h"

#include <cmath>

#include "platform/float_to_int.h"

namespace orvane {

int64_t roundToInt64(double x) noexcept { return truncToInt64(std::round(x)); }

double ntpSecondsFromSystemTime(int64_t systemTime100ns) noexcept {
  return static_cast<double>(systemTime100ns) / 1e7 + kNtpUnixOffsetSeconds;
}

int64_t ntpMicrosFromSystemTime(int64_t systemTime100ns) noexcept {
  return roundToInt64(ntpSecondsFromSystemTime(systemTime100ns) * 1e6);
}

uint64_t samplePositionFromDouble(double position) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The signed conversion stops below 2^63, so that much is taken off first and added back
  // unsigned.
  if (position >= kTwo63 && position < 2.0 * kTwo63) {
    return static_cast<uint64_t>(truncToInt64(position - kTwo63)) + (uint64_t{1} << 63);
  }
  return static_cast<uint64_t>(truncToInt64(position));
}

double wrapPhase(double beat, double quantum) noexcept {
  if (!(quantum > 0.0)) return 0.0;
  double phase = std::fmod(beat, quantum);
  // fmod keeps the beat's sign: -1 in a quantum of 4 gives -1, then 3.
  if (phase < 0.0) phase += quantum;
  return phase;
}

}  // namespace orvane
