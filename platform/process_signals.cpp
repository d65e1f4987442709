#include "platform/process_signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvane::platform {
namespace {

std::atomic<bool> gQuit{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the quit handler may only touch a lock-free flag");

// Filled before the crash handlers are installed and only read afterwards.
char gTag[32] = "orvane";

// Made once, before the handlers are set, and never closed.
std::atomic<int> gQuitEvent{-1};

void onQuitSignal(int /*signal*/) {
  gQuit.store(true, std::memory_order_relaxed);
  // write(2) is async-signal-safe; the counter cannot overflow from a few
  // signals, and a full one would only mean it is readable already.
  const int fd = gQuitEvent.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const int savedErrno = errno;
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
  errno = savedErrno;
}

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

// Room for the handler, which formats one short line: the system's
// minimum with a good margin.
constexpr size_t kCrashStackBytes = 64 * 1024;

// The stack that threads the program does not start share (adoptCrashStack).
// They are one device's callback at a time, and a crash ends the process.
alignas(16) char gSharedCrashStack[kCrashStackBytes];

// Set once adoptCrashStack has run on the thread; plain data, so reading it
// costs a real-time thread nothing.
thread_local bool tAdopted = false;

// Whether the calling thread has an alternate stack already: its own, or
// one that a library gave it (the sanitizers give every thread one, and
// release it themselves when the thread ends). It is kept.
bool hasCrashStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

bool useStack(char* memory, size_t size) {
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  return sigaltstack(&stack, nullptr) == 0;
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
  if (gQuitEvent.load() < 0) gQuitEvent.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // SA_RESTART: a quit request must not fail a system call in progress on
  // another thread; the main loop polls the flag.
  setHandler(SIGINT, onQuitSignal, SA_RESTART);
  setHandler(SIGTERM, onQuitSignal, SA_RESTART);
  // A closed terminal (or a session manager's hang-up) is a request to end
  // like any other: by default it would end the process without its
  // shutdown and leave the shared segment behind.
  setHandler(SIGHUP, onQuitSignal, SA_RESTART);
  // A launcher may start the program with these signals blocked; one sent
  // meanwhile waits pending and is taken here, as a stop, instead of never.
  // Threads started later inherit the mask.
  sigset_t quit;
  sigemptyset(&quit);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit, signal);
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

bool quitRequested() { return gQuit.load(std::memory_order_relaxed); }

int quitSignalDescriptor() { return gQuitEvent.load(); }

void installCrashSignalHandlers(std::string_view tag) {
  const size_t n = std::min(tag.size(), sizeof gTag - 1);
  std::memcpy(gTag, tag.data(), n);
  gTag[n] = '\0';

  // A stack overflow leaves no room to run a handler on the overflowing
  // stack; the installing thread's alternate stack lives as long as it does.
  installThreadCrashStack();
  for (int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGILL}) setHandler(signal, onCrashSignal, SA_ONSTACK);
}

void installThreadCrashStack() {
  // The owner is thread-local: when the thread ends the stack is switched
  // off before it is freed, so that no signal can land on freed memory.
  struct Owner {
    char* stack = nullptr;
    ~Owner() {
      if (stack == nullptr) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
      std::free(stack);
    }
  };
  thread_local Owner owner;
  if (owner.stack != nullptr || hasCrashStack()) return;
  char* stack = static_cast<char*>(std::malloc(kCrashStackBytes));
  if (stack != nullptr && useStack(stack, kCrashStackBytes))
    owner.stack = stack;
  else
    std::free(stack);
}

void adoptCrashStack() {
  if (tAdopted) return;
  tAdopted = true;
  if (!hasCrashStack()) (void)useStack(gSharedCrashStack, sizeof gSharedCrashStack);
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

void ignoreFileSizeLimit() { setHandler(SIGXFSZ, SIG_IGN, 0); }

}  // namespace orvane::platform
