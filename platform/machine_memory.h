// How much memory the machine can give this process: its physical memory,
// or less where the process's own limits (address space, data) say so.
//
//   if (bytes > platform::machineMemoryBytes()) refuse();
//
// An upper bound, not a promise: other programs may hold much of it. It
// tells a request that cannot be met on this machine at all (a mistyped
// count asking for 16 GB on a machine of 8) from one that might.
#pragma once

#include <cstdint>

namespace orvane::platform {

// Bytes of physical memory, capped by RLIMIT_AS and RLIMIT_DATA when they
// are set; the largest uint64_t when the system tells none of them.
[[nodiscard]] uint64_t machineMemoryBytes();

}  // namespace orvane::platform
