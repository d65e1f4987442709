// The "-H" option: one value names both devices, two values name the input
// and then the output.
#pragma once

#include <optional>
#include <string>

namespace orvane {

struct DeviceArgument {
  std::string output;      // output device words, may be empty
  std::string input;       // input device words, may be empty
  bool twoValues = false;  // the option consumed the next command-line value too
};

// first: the value after "-H"; second: the command-line value after it, if
// any. A second value that is empty or begins with '-' is never taken (it is
// the next option). With one value, "__none__" only sets the input,
// "__system__" only the output, and anything else sets both.
[[nodiscard]] DeviceArgument parseDeviceArgument(const std::string& first, const std::optional<std::string>& second);

}  // namespace orvane
