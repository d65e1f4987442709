// The network service's diagnostic lines ("[osc] ..."), written whole to the
// standard error stream and flushed, so that lines from several service
// threads do not interleave inside a line and show up at once.
#pragma once

#include <string_view>

namespace orvane::osc_net {

// line carries its own "[osc] " prefix and newline.
void osc_log_line(std::string_view line);

}  // namespace orvane::osc_net
