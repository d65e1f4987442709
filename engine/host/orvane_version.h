// The program's version, written here only: the console's version line and
// banner (app/console_output.h), the "/orvane/notify" reply and the
// "/orvane/summary" line, which names its major and minor numbers.
#pragma once

#include <string_view>

namespace orvane {

// "major.minor.patch".
inline constexpr char kOrvaneVersion[] = "0.71.0";

// "major.minor".
inline constexpr std::string_view kOrvaneMajorMinor =
    std::string_view(kOrvaneVersion).substr(0, std::string_view(kOrvaneVersion).rfind('.'));

}  // namespace orvane
