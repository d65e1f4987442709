#include "platform/process_signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::platform {
namespace {

std::atomic<bool> gQuit{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the quit handler may only touch a lock-free flag");

// Filled before the crash handlers are installed and only read afterwards.
char gTag[32] = "orvane";

void onQuitSignal(int /*signal*/) { gQuit.store(true, std::memory_order_relaxed); }

// Appends text to buffer at *at, never past size.
void append(char* buffer, size_t size, size_t* at, const char* text) {
  while (*text != '\0' && *at < size) buffer[(*at)++] = *text++;
}

void appendNumber(char* buffer, size_t size, size_t* at, int value) {
  char digits[12];
  size_t n = 0;
  // The signal numbers are small and positive; anything else is printed as
  // its magnitude, never by a library call.
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof digits);
  if (value < 0) append(buffer, size, at, "-");
  while (n > 0 && *at < size) buffer[(*at)++] = digits[--n];
}

void writeAll(const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void onCrashSignal(int signal) {
  const int savedErrno = errno;
  char line[160];
  size_t at = 0;
  append(line, sizeof line, &at, "\n[");
  append(line, sizeof line, &at, gTag);
  append(line, sizeof line, &at, "] FATAL: ");
  append(line, sizeof line, &at, crashSignalName(signal));
  append(line, sizeof line, &at, " (signal ");
  appendNumber(line, sizeof line, &at, signal);
  append(line, sizeof line, &at, ")\n[");
  append(line, sizeof line, &at, gTag);
  append(line, sizeof line, &at, "] Exiting due to crash.\n");
  writeAll(line, at);
  errno = savedErrno;
  _exit(128 + signal);
}

void setHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void installQuitSignalHandlers() {
  gQuit.store(false, std::memory_order_relaxed);
  // SA_RESTART: a quit request must not fail a system call in progress on
  // another thread; the main loop polls the flag.
  setHandler(SIGINT, onQuitSignal, SA_RESTART);
  setHandler(SIGTERM, onQuitSignal, SA_RESTART);
}

bool quitRequested() { return gQuit.load(std::memory_order_relaxed); }

void installCrashSignalHandlers(std::string_view tag) {
  const size_t n = std::min(tag.size(), sizeof gTag - 1);
  std::memcpy(gTag, tag.data(), n);
  gTag[n] = '\0';

  // A stack overflow leaves no room to run a handler on the overflowing
  // stack; the alternate stack lives for the rest of the process.
  static char* altStack = nullptr;
  if (altStack == nullptr) {
    const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
    altStack = static_cast<char*>(std::malloc(size));
    if (altStack != nullptr) {
      stack_t stack{};
      stack.ss_sp = altStack;
      stack.ss_size = size;
      sigaltstack(&stack, nullptr);
    }
  }
  for (int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGILL}) setHandler(signal, onCrashSignal, SA_ONSTACK);
}

const char* crashSignalName(int signal) {
  switch (signal) {
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGILL: return "SIGILL";
    default: return "UNKNOWN";
  }
}

void ignoreBrokenPipe() { setHandler(SIGPIPE, SIG_IGN, 0); }

}  // namespace orvane::platform
