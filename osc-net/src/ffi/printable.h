// Text from a client or the network as it can be printed: bytes outside
// printable ASCII as \xNN, so that hostile text cannot write control
// sequences or forged lines to the console.
#pragma once

#include <string>
#include <string_view>

namespace orvane::osc_net {

[[nodiscard]] std::string printable(std::string_view text);

}  // namespace orvane::osc_net
