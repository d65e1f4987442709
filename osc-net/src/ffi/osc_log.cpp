#include "osc-net/src/ffi/osc_log.h"

#include <cstdio>

namespace orvane::osc_net {

void osc_log_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane::osc_net
