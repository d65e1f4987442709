// Calls that may wait on a device's server, made with a bound.
//
// A JACK server that stops answering (stopped, or hung while it throws a
// client out) holds every libjack call that needs it, a client's open,
// activation, deactivation or close, a device scan, for as long as it does
// not answer. Made on the main thread, such a call would hold the main loop,
// and with it the quit signal and the shutdown, for good. So each runs on a
// thread of its own while the caller waits, at most a bound.
//
// The caller lends it the objects it works on and waits meanwhile, so that
// what the caller's thread alone may do (JUCE's own updates of a device run
// on the message thread) does not run beside the call. A call that has not
// returned by the bound is abandoned: its thread is never joined, and the
// objects it works on belong to it from then on; the caller leaves them to
// it, never deletes them, and goes on as if the device had gone away. Until
// the abandoned call returns, the device layer counts as not answering and
// no device change makes another call: libjack would make it wait behind the
// first (its clients open and close one at a time).
//
//   auto* m = manager.release();
//   if (neverRan(callDeviceServer("close", [m] { delete m; }, kDeviceCallLimit)))
//     keepUntilExit(m);  // never closed: deleting it here would close it without a bound
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace orvane::platform {

enum class DeviceCall {
  Returned,   // it ran and returned within the bound
  Abandoned,  // it did not return in time (or a quit request came): it runs on alone
  Refused,    // it never ran: an abandoned call has not returned yet, or the program is quitting
  NoThread,   // it never ran: the system would not make a thread for it (no memory, too many threads)
};

// Whether the call never ran, so what it was lent is as it was.
[[nodiscard]] constexpr bool neverRan(DeviceCall outcome) {
  return outcome == DeviceCall::Refused || outcome == DeviceCall::NoThread;
}

struct DeviceCallLimit {
  std::chrono::milliseconds wait;
  // A shutdown's call is made after a quit request and while an abandoned
  // call still waits (with a bound of its own); any other call is refused
  // then, and a quit request ends its wait.
  bool forShutdown;
};

// A device change's calls: a JACK client opens and closes in milliseconds,
// in seconds on a machine whose cores are all busy (a scan opens several),
// and more under ThreadSanitizer.
inline constexpr DeviceCallLimit kDeviceCallLimit{std::chrono::milliseconds(8000), false};
// The shutdown's closes (the device's, the MIDI bridge's clients): the
// program ends within a few seconds of a quit request whatever the servers
// do. After a quit request the wait is shared: the shutdown's calls
// together wait at most this long, counted from the first of them.
inline constexpr DeviceCallLimit kShutdownCallLimit{std::chrono::milliseconds(2000), true};

// Runs call on a thread of its own and waits for it within the limit. what
// names it in the lines: one when it is abandoned, one when it returns
// after all. afterLateReturn, when given, runs on the call's thread once an
// abandoned call has returned (to dispose of what it worked on). When no
// thread can be made, a shutdown's call is made on the caller's thread (the
// program ends either way, and its ports had better be closed); any other
// is not made (NoThread), so that no client's request waits on a device
// without a bound. A call made on a call's own thread (a driver's scan
// within an open) runs there and then: the outer call's bound covers it.
DeviceCall callDeviceServer(const char* what, std::function<void()> call, DeviceCallLimit limit,
                            std::function<void()> afterLateReturn = {});

// Whether the calling thread is a device call's own.
[[nodiscard]] bool onDeviceCallThread();

// False while an abandoned call has not returned: its server does not answer.
[[nodiscard]] bool deviceServerAnswering();

// Waits, within the limit (a shutdown's shares the shutdown's deadline),
// until every abandoned call has returned and its afterLateReturn has run;
// false when one had not by then. The shutdown waits so, so that what a
// call that returns while the program ends leaves is disposed of, not lost.
bool awaitAbandonedCalls(DeviceCallLimit limit);

// Why a call was abandoned or refused, for a reply; empty when it returned.
[[nodiscard]] std::string deviceCallError(DeviceCall outcome, DeviceCallLimit limit = kDeviceCallLimit);

}  // namespace orvane::platform
