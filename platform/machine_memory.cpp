#include "platform/machine_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace orvane::platform {
namespace {

// The value of a "Name:   N kB" line of a file under /proc, in bytes; none
// when the file or the line is not there.
bool procKilobytes(const char* path, const char* name, uint64_t* bytes) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char line[256];
  const size_t nameLength = std::strlen(name);
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file)) {
    unsigned long long kilobytes = 0;
    if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':' &&
        std::sscanf(line + nameLength + 1, "%llu", &kilobytes) == 1) {
      *bytes = static_cast<uint64_t>(kilobytes) * 1024;
      found = true;
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace

uint64_t availableMemoryBytes() {
  uint64_t most = std::numeric_limits<uint64_t>::max();
  if (uint64_t available = 0; procKilobytes("/proc/meminfo", "MemAvailable", &available)) {
    most = available;
  } else {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageBytes > 0) most = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes);
  }
  // A limit counts what the process holds already (its libraries, stacks
  // and heap), so only what is left of it is there to give.
  const struct {
    int resource;
    const char* held;
  } limits[] = {{RLIMIT_AS, "VmSize"}, {RLIMIT_DATA, "VmData"}};
  for (const auto& l : limits) {
    rlimit limit{};
    if (::getrlimit(l.resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    uint64_t held = 0;
    (void)procKilobytes("/proc/self/status", l.held, &held);
    const uint64_t cap = limit.rlim_cur;
    most = std::min<uint64_t>(most, cap > held ? cap - held : 0);
  }
  return most;
}

}  // namespace orvane::platform
