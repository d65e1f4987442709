/*
 * Forwards each line unchanged to the host log.
 */
#include "osc-net/src/ffi/osc_log.h"

#include "platform/host_log.h"

namespace orvane::osc_net {

void osc_log_line(std::string_view line) { platform::hostLogText(line); }

}  // namespace orvane::osc_net
