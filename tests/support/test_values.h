// Values many tests share: the float specials fed to units and commands as
// numbers that are not sound, the node id the unit tests' synths run as, the
// usual sample rate, and a few constants of arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace orvane::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr int32_t kId = 1000;
inline constexpr double kRate = 48000.0;
inline constexpr double kPi = std::numbers::pi;
inline constexpr double kLn001 = -6.907755278982137;  // ln(0.001): a 60 dB decay
inline constexpr size_t kMB = 1024 * 1024;

// Tests that read the engine's log lines need them printed: the environment
// may ask for a quiet log.
inline const bool kLoud = (::unsetenv("ORVANE_QUIET"), true);

}  // namespace orvane::test
