// NTP time as the engine carries it: 32.32 fixed point, whole seconds since
// 1900 in the high word and the fraction x 2^32 in the low word.
//
// Present-day times have the top bit set, so they are ordered as unsigned
// numbers (never as signed 64-bit values, which would put every present-day
// time before 1968). Distances follow the same order: a time before another
// gives a negative distance however far apart they are (saturating at the
// ends of the signed range), so a tag of 2 lies in the past of today.
// Tags 0 and 1 mean "immediately".
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>

#include "platform/float_to_int.h"

namespace orvane {

struct NtpTime {
  uint64_t bits = 0;

  // One second in 32.32 units.
  static constexpr uint64_t kUnitsPerSecond = uint64_t{1} << 32;

  static constexpr NtpTime fromBits(uint64_t b) { return NtpTime{b}; }

  // Seconds since 1900: high word = the seconds truncated, low word = the
  // remaining fraction x 2^32 truncated. False (and *out unchanged) for NaN,
  // infinities, negative seconds and seconds of 2^32 or more, which no 32.32
  // time can hold.
  [[nodiscard]] static bool fromSeconds(double seconds, NtpTime* out) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= 4294967296.0) return false;
    const int64_t whole = truncToInt64(seconds);
    const double fraction = (seconds - static_cast<double>(whole)) * 4294967296.0;
    // fraction < 2^32 because whole is the truncated seconds.
    const int64_t low = truncToInt64(fraction);
    out->bits = (static_cast<uint64_t>(whole) << 32) | (static_cast<uint64_t>(low) & 0xFFFFFFFFu);
    return true;
  }

  // Time tags 0 and 1 ask for "now".
  constexpr bool immediate() const { return bits <= 1; }

  double seconds() const { return static_cast<double>(bits) / 4294967296.0; }

  // this - other in 32.32 units: negative when this lies before other,
  // saturated to the int64 range.
  constexpr int64_t minus(NtpTime other) const {
    if (bits >= other.bits) {
      const uint64_t d = bits - other.bits;
      return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
    }
    const uint64_t d = other.bits - bits;
    return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(d);
  }

  constexpr NtpTime plus(int64_t units) const { return NtpTime{bits + static_cast<uint64_t>(units)}; }

  friend constexpr auto operator<=>(NtpTime a, NtpTime b) = default;
};

static_assert(sizeof(NtpTime) == 8);

}  // namespace orvane
