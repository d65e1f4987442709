#include "platform/machine_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace orvane::platform {

uint64_t machineMemoryBytes() {
  uint64_t most = std::numeric_limits<uint64_t>::max();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageBytes > 0) most = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes);
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      most = std::min<uint64_t>(most, limit.rlim_cur);
  }
  return most;
}

}  // namespace orvane::platform
