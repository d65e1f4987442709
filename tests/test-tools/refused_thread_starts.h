// Thread starts the system refuses, for tests of what a start that fails
// does: clone and clone3 answered with EAGAIN, as the kernel answers when a
// process has no room left for another thread's stack. Run in any build and
// as any user (the sanitizers reserve more address space than a limit on it
// would leave, and a limit on processes does not bind root).
//
// In the test's own process, on one thread (fixtures/thread_starts_refused.h):
//   refuseThreadStartsOnThisThread();   // every start from here on is refused
// For a program the test starts (ServerProcess takes a RefuseThreadStart):
// a seccomp filter from the child's first instruction hands each start to a
// supervisor thread in the test, which refuses it while the test's predicate
// says so, so that a test can refuse the starts that follow a step of the
// program (a port bound) and let the earlier ones through.
#pragma once

#include <atomic>
#include <functional>

namespace orvane::test {

// Installs a filter on the calling thread alone (and on the processes it
// forks, across exec) that refuses every thread start; false, with errno
// set, when the system refused the filter. Stays until the thread ends.
[[nodiscard]] bool refuseThreadStartsOnThisThread();

// Asked at each thread start of the supervised program (clone3, or a clone
// that makes a thread): true refuses it.
using RefuseThreadStart = std::function<bool()>;

// In a child made by fork, before exec: installs the filter that hands its
// thread starts to a supervisor and sends the supervisor's descriptor over
// the connected Unix socket. Only system calls; false when any failed.
[[nodiscard]] bool handThreadStartsToSupervisor(int socket);
// In the parent: the descriptor the child sent, or -1.
[[nodiscard]] int receiveThreadStartListener(int socket);
// Answers the child's thread starts until it has none left to ask about (it
// ended) or stop is set; closes the descriptor.
void superviseThreadStarts(int listener, const RefuseThreadStart& refuse, const std::atomic<bool>& stop);

}  // namespace orvane::test
