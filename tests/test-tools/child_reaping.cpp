/*
 * Polls waitpid without blocking until a deadline, and builds the kill after a grace period from
 * two such bounded waits.
 */
#include "test-tools/child_reaping.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace orvane::test {

std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return -1000;
    // Checked after waitpid, so a limit of zero still reaps a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> endChild(pid_t pid, std::chrono::milliseconds grace) {
  // A status of -1000 returns here too, so SIGKILL never goes to a pid already reaped.
  if (const std::optional<int> status = reapWithin(pid, grace)) return status;
  ::kill(pid, SIGKILL);
  return reapWithin(pid, kKilledChildLimit);
}

}  // namespace orvane::test
