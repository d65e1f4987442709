// The process's signal dispositions: a quit request from SIGINT, SIGTERM or
// SIGHUP, a last word and a prompt exit on a crash signal, and SIGPIPE and
// SIGXFSZ ignored.
//
// The handlers run on whatever thread the signal lands on, in the middle of
// anything (an allocation, a lock held, stdio half way through a line), so
// they do only what is safe there: the quit handler stores one lock-free
// atomic flag and writes to an event descriptor; the crash handler formats its lines into a stack buffer, hands
// them to write(2) on the standard error descriptor, and ends the process with
// _exit, running no destructor or exit handler that could hang on a lock the
// crashed thread holds.
//
//   installQuitSignalHandlers();
//   installCrashSignalHandlers("orvane");
//   ignoreBrokenPipe();
//   ignoreFileSizeLimit();
//   while (!quitRequested()) ...;          // or: wait for quitSignalDescriptor()
#pragma once

#include <string_view>

namespace orvane::platform {

// SIGINT, SIGTERM and SIGHUP set the quit flag and do nothing else. A second signal
// changes nothing: the owner's shutdown is already under way. The three are
// unblocked on the calling thread, so one that came while they were blocked
// (the program started with them blocked) is taken now. Call it once, first
// thing, before any thread starts: the threads inherit the mask.
void installQuitSignalHandlers();
// Whether a quit signal has arrived since the handlers were installed.
[[nodiscard]] bool quitRequested();
// A descriptor that becomes readable when a quit signal arrives, so that a
// thread can sleep in poll(2) until then instead of looking at the flag on a
// timer; -1 before installQuitSignalHandlers or when none could be made (then
// only the flag tells). It stays readable: the reader need not consume it.
[[nodiscard]] int quitSignalDescriptor();

// SIGSEGV, SIGABRT, SIGFPE and SIGILL write
//   "\n[<tag>] FATAL: <name> (signal <n>)\n[<tag>] Exiting due to crash.\n"
// to the standard error descriptor and end the process at once with status
// 128 + n. tag is copied (at most 31 bytes) before the handlers are set. The
// handlers run on an alternate stack of the installing thread, so a stack
// overflow on that thread is still reported; other threads need one of
// their own (below).
void installCrashSignalHandlers(std::string_view tag);

// Gives the calling thread an alternate signal stack of its own, so that a
// crash on it, a stack overflow included, is reported as above and not
// ended silently by the system. Every thread the program starts calls it
// first; the stack is given back when the thread ends. Allocates once per
// thread; a thread that has an alternate stack already (a second call, or
// one a library such as the sanitizers gave it) keeps it. If no memory is
// left the thread runs without one.
void installThreadCrashStack();

// The same for a thread the program does not start but runs on (a device's
// audio callback): the thread takes the one stack set aside for such
// threads. Neither allocates nor waits, and after the first call on a
// thread it only reads a thread-local flag, so a real-time callback may call
// it every time.
void adoptCrashStack();

// The name the crash line gives a signal: "SIGSEGV", "SIGABRT", "SIGFPE",
// "SIGILL", or "UNKNOWN".
[[nodiscard]] const char* crashSignalName(int signal);

// A send to a peer that went away is then a failed call, never the end of
// the process.
void ignoreBrokenPipe();

// A write past the file-size limit (RLIMIT_FSIZE, as "ulimit -f" or
// "prlimit --fsize" set it, on the program or while it runs) is then a failed
// call (EFBIG) that its caller answers as it answers a full disk, never the
// end of the process.
void ignoreFileSizeLimit();

}  // namespace orvane::platform
