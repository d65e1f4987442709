// Waits for a child process, each wait with a bound: a child that has not
// ended within it is killed, and one the kernel still holds after that (a
// thread of it that gets no time to die, a call on a frozen disk) is left,
// so that the test goes on to its failure instead of hanging.
//
//   const std::optional<int> status = endChild(pid, 10s);  // nothing: still there
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace orvane::test {

// How long a killed child is given to be reaped: long for a machine whose
// cores are all busy, short against a test that would hang.
constexpr std::chrono::seconds kKilledChildLimit{30};

// The child's status once reaped within `limit` (its exit code, or minus the
// signal that ended it); nothing while it still runs. A pid that is no child
// of this process (reaped already) counts as ended, with status -1000.
[[nodiscard]] std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit);

// Gives the child `grace` to end by itself, then kills it (SIGKILL) and
// gives it kKilledChildLimit more. Nothing when it is still not reaped.
[[nodiscard]] std::optional<int> endChild(pid_t pid, std::chrono::milliseconds grace);

}  // namespace orvane::test
