// Loopback ports for the servers that tests start.
//
// A port a socket bound to port 0 was handed is free only for a moment:
// every client socket on the machine draws from the same ephemeral range,
// and a program under test can take seconds to bind (more under the
// sanitizers), so one of them could take it first. The ports here come from
// outside that range, and test processes that run at once never hand out the
// same one: each holds a lock on its ports until it exits.
#pragma once

#include <cstdint>

namespace orvane::test {

// A port free on 127.0.0.1 for both UDP and TCP, held for this process
// alone; 0 when none can be found.
[[nodiscard]] uint16_t pickLoopbackPort();

}  // namespace orvane::test
