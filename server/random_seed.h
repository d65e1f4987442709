// Seeds for the World's random generators and for units that ask for a new
// seed through the interface table.
#pragma once

#include <cstdint>

namespace orvane {

struct RGen;

// A new 32-bit seed on every call (monotonic clock and a process-wide counter).
uint32_t makeTimeSeed();
// The same for a given monotonic time in nanoseconds.
uint32_t makeTimeSeedAt(uint64_t nanoseconds);
// s1 >= 2, s2 >= 8, s3 >= 16 always hold afterwards.
void RGen_Seed(RGen* rgen, uint32_t seed);

}  // namespace orvane
