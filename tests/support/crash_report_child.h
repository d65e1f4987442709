// Runs a piece of code in a forked child whose crash handlers are installed
// as the program installs them, and tells how the child ended and what it
// wrote on its standard error. For tests of crash reports from the threads
// the program starts:
//
//   const ChildEnd end = runInCrashReportingChild([] { startAThreadThatOverflowsItsStack(); });
//   EXPECT_EQ(end.status, 128 + SIGSEGV);
//   EXPECT_NE(end.err.find(crashReportLines(SIGSEGV)), std::string::npos);
//
// The child ends with status 0 when the code returns, and is killed after
// 30 s should it hang.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include "platform/process_signals.h"

namespace orvane::test {

struct ChildEnd {
  int status = 0;  // exit code, or minus the signal that ended the child
  std::string err;
};

inline std::string crashReportLines(int signal) {
  return std::string("\n[orvane] FATAL: ") + platform::crashSignalName(signal) + " (signal " + std::to_string(signal) +
         ")\n[orvane] Exiting due to crash.\n";
}

// Never set: it only keeps the compiler from calling overflowStack endless.
inline volatile bool gStopOverflow = false;

// Recurses until the thread's stack is gone: a crash no handler can run on
// that stack.
[[gnu::noinline]] inline int overflowStack(int depth) {
  if (gStopOverflow) return depth;
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  asm volatile("" : : "r"(frame) : "memory");
  return overflowStack(depth + 1) + frame[0];
}

inline ChildEnd runInCrashReportingChild(const std::function<void()>& body) {
  ChildEnd end;
  int fds[2];
  if (::pipe(fds) != 0) {
    end.status = -1000;
    return end;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::alarm(30);
    platform::installCrashSignalHandlers("orvane");
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) end.err.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    end.status = -1000;
    return end;
  }
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return end;
}

}  // namespace orvane::test
