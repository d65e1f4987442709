// Time units of the clock and the sources it reads.
//
// Wall clock: NTP seconds (since 1900-01-01) from the system time.
// Link clock: microseconds of the performance counter, the time base of the
// Link session. Both sources can be replaced (tests drive them by hand); by
// default they are the platform's.
#pragma once

#include <compare>
#include <cstdint>

namespace orvane {

// A time in microseconds on one of the two clocks above. Their origins differ
// by decades, so the type keeps a value of one from being read as the other;
// SuperClock converts between them.
template <typename Clock>
struct Micros {
  int64_t count = 0;
  friend constexpr auto operator<=>(Micros, Micros) = default;
};
struct LinkClockTag {};
struct NtpClockTag {};
using LinkMicros = Micros<LinkClockTag>;
using NtpMicros = Micros<NtpClockTag>;

// Seconds from 1900-01-01 (NTP epoch) to 1970-01-01 (system time epoch).
inline constexpr double kNtpUnixOffsetSeconds = 2208988800.0;

// Where the clock reads time. A null function or a zero frequency selects the
// platform's source (platform/system_time.h, platform/performance_counter.h).
struct ClockTimeSources {
  void* context = nullptr;
  int64_t (*systemTime100ns)(void* context) = nullptr;     // 100 ns units since 1970
  int64_t (*performanceCounter)(void* context) = nullptr;  // ticks
  int64_t performanceFrequency = 0;                        // ticks per second
};

// Rounds to the nearest integer, halves away from zero; NaN and values
// outside the int64 range give INT64_MIN.
int64_t roundToInt64(double x) noexcept;

// NTP seconds, unrounded: systemTime / 1e7 + 2208988800.
double ntpSecondsFromSystemTime(int64_t systemTime100ns) noexcept;

// NTP microseconds: the NTP seconds above times 1e6, rounded.
int64_t ntpMicrosFromSystemTime(int64_t systemTime100ns) noexcept;

// The process-wide sample position word takes double positions truncated;
// values from 2^63 up are converted as unsigned, negative ones wrap as the
// truncating conversion gives them, NaN and values of 2^64 and above give 2^63.
uint64_t samplePositionFromDouble(double position) noexcept;

// Beat wrapped into [0, quantum); 0 when the quantum is not above 0.
double wrapPhase(double beat, double quantum) noexcept;

}  // namespace orvane
