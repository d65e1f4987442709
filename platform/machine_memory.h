// How much memory the machine can give this process now: the memory the
// system says is available (free, and what it can reclaim without swapping),
// or less where the process's own limits (address space, data) leave less.
//
//   if (bytes > platform::availableMemoryBytes()) refuse();
//
// A figure of the moment, not a promise: other programs may take some of it
// meanwhile. It tells a request that cannot be met now (a mistyped count
// asking for 16 GB on a machine with 12 available) from one that can.
#pragma once

#include <cstdint>

namespace orvane::platform {

// Bytes the system reports available (MemAvailable; physical memory where it
// reports none), capped by what RLIMIT_AS and RLIMIT_DATA leave beyond what
// the process holds already; the largest uint64_t when the system tells none
// of them.
[[nodiscard]] uint64_t availableMemoryBytes();

}  // namespace orvane::platform
