// Resolution of a requested driver name ("--audio-driver") against the
// drivers the device layer offers.
#pragma once

#include <string>
#include <vector>

namespace orvane {

struct DriverResolution {
  std::string driver;   // the chosen driver as listed; empty when none was chosen
  std::string message;  // a line to report; empty when there is nothing to say
};

// An exact name wins; otherwise exactly one name equal to the request when
// both are folded to lower case (ASCII letters); two or more such names count
// as none. Without a choice the message lists every available driver and the
// platform default is kept. "ASIO" without a concrete device (deviceGiven
// false) is refused, because ASIO has no default device and probing one can
// hang.
[[nodiscard]] DriverResolution resolveDriverName(const std::string& requested,
                                                 const std::vector<std::string>& available, bool deviceGiven);

}  // namespace orvane
