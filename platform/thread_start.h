// Starting a thread of the program: named, with a crash stack of its own,
// and a start the system refuses is a result, never an exception.
//
// std::thread throws std::system_error when the system makes no thread (no
// room for another stack, too many threads: EAGAIN) and std::bad_alloc when
// the thread's state cannot be allocated. Left to a caller, either ends the
// program on a path where no one catches it; every thread of the program is
// therefore started here, and the caller decides what a refusal costs: a
// boot ends with its line and status 1, a request is answered with the
// reason, a service that can wait tries again later.
//
//   if (const platform::ThreadStart started = platform::startThread(mThread, "ov-osc-ingress", [this] { run(); });
//       !started)
//     return "no thread to receive: " + started.reason();
//
// What runs on the new thread: installThreadCrashStack, setCurrentThreadName
// (at most 15 bytes of the name are kept), then the body. When the start is
// refused the body never runs: it is destroyed on the caller's thread, with
// what it captured (a socket moved into it is closed), and `thread` is left
// as it was. The start itself never throws and builds no text; only
// reason() allocates, when the caller asks for it. A lambda passed in is
// built by the caller before the call: the copies made in building it (a
// string captured by value) are the caller's to allow for.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::platform {

// The outcome of a thread start: started, or the system's error.
class ThreadStart {
 public:
  // Started.
  ThreadStart() = default;
  // Refused with this errno value (EAGAIN when no thread could be made,
  // ENOMEM when its state could not be allocated).
  static ThreadStart refused(int error) { return ThreadStart(error); }

  [[nodiscard]] bool started() const { return mError == 0; }
  explicit operator bool() const { return started(); }
  // The errno value of a refusal; 0 when the thread runs.
  [[nodiscard]] int error() const { return mError; }
  // Why the system refused, as its error text ("Resource temporarily
  // unavailable", "Cannot allocate memory"); empty when the thread runs.
  [[nodiscard]] std::string reason() const;

 private:
  explicit ThreadStart(int error) : mError(error) {}
  int mError = 0;
};

namespace thread_start_detail {
// The most of a name the system keeps, and its terminating zero.
using ThreadName = std::array<char, 16>;
[[nodiscard]] ThreadName threadNameOf(std::string_view name) noexcept;
// What a started thread does before its body: the crash stack, the name.
void beginThread(const ThreadName& name) noexcept;
}  // namespace thread_start_detail

// Starts a thread named `name` running `body` into `thread`, which must not
// hold a running thread. Returns the refusal, with `thread` untouched and the
// body not run, when the system makes no thread.
template <typename Body>
[[nodiscard]] ThreadStart startThread(std::thread& thread, std::string_view name, Body&& body) noexcept {
  const thread_start_detail::ThreadName cut = thread_start_detail::threadNameOf(name);
  try {
    thread = std::thread([cut, body = std::forward<Body>(body)]() mutable {
      thread_start_detail::beginThread(cut);
      body();
    });
  } catch (const std::system_error& e) {
    return ThreadStart::refused(e.code().value() != 0 ? e.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    return ThreadStart::refused(ENOMEM);
  }
  return {};
}

}  // namespace orvane::platform
