#include "platform/device_server_call.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host_log.h"
#include "platform/process_signals.h"
#include "platform/thread_start.h"

namespace orvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait that a quit request ends looks at the quit flag.
constexpr std::chrono::milliseconds kQuitLookEvery{50};

// Calls abandoned that have not returned yet.
std::atomic<int> gAbandoned{0};

// Set on a call's own thread: what it calls in turn is already waited for.
thread_local bool tOnCallThread = false;

// Calls abandoned whose thread has not yet returned and handed over what it
// left; the shutdown waits for none to be left. Never destroyed: a call's
// thread may return while the process's statics go.
struct Unsettled {
  std::mutex mutex;
  std::condition_variable settled;
  int count = 0;
};
Unsettled& unsettled() {
  static Unsettled* const calls = new Unsettled;
  return *calls;
}

void settleOne() {
  Unsettled& calls = unsettled();
  {
    const std::lock_guard<std::mutex> lock(calls.mutex);
    --calls.count;
  }
  calls.settled.notify_all();
}

// When the shutdown's calls after a quit request must have returned (steady
// clock, nanoseconds); 0 until the first of them.
std::atomic<int64_t> gShutdownEndNs{0};

// The time by which a call that started at `started` must have returned.
Clock::time_point deadlineOf(Clock::time_point started, DeviceCallLimit limit) {
  const Clock::time_point own = started + limit.wait;
  if (!limit.forShutdown || !quitRequested()) return own;
  int64_t end = 0;
  const int64_t ownNs = std::chrono::duration_cast<std::chrono::nanoseconds>(own.time_since_epoch()).count();
  if (gShutdownEndNs.compare_exchange_strong(end, ownNs)) return own;
  return std::min(own, Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(end))));
}

// Shared by the caller and the call's thread; whichever lets go last frees it.
struct CallState {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  bool abandoned = false;
};

long long msSince(Clock::time_point start) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs the call; what it throws is said in a line, since no one is there
// to catch it.
void runCall(const std::string& what, const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    hostLog("[device] '%s' failed: %s\n", what.c_str(), e.what());
  } catch (...) {
    hostLog("[device] '%s' failed\n", what.c_str());
  }
}

}  // namespace

DeviceCall callDeviceServer(const char* what, std::function<void()> call, DeviceCallLimit limit,
                            std::function<void()> afterLateReturn) {
  // A call made within a call (a scan within an open) runs where it is:
  // the outer call's bound covers it, and a thread of its own would wait
  // for the device opens the outer call holds.
  if (tOnCallThread) {
    runCall(what, call);
    return DeviceCall::Returned;
  }
  if (!limit.forShutdown && (gAbandoned.load() > 0 || quitRequested())) return DeviceCall::Refused;
  auto state = std::make_shared<CallState>();
  const Clock::time_point started = Clock::now();
  const std::string name(what);
  // Shared, so that the call is still here when no thread can be made.
  auto task = std::make_shared<std::function<void()>>(std::move(call));
  std::thread caller;
  const ThreadStart start =
      startThread(caller, "ov-device-call", [state, name, started, task, late = std::move(afterLateReturn)]() mutable {
        tOnCallThread = true;
        runCall(name, *task);
        bool wasAbandoned = false;
        {
          const std::lock_guard<std::mutex> lock(state->mutex);
          state->done = true;
          wasAbandoned = state->abandoned;
        }
        state->returned.notify_all();
        if (!wasAbandoned) return;
        hostLog("[device] '%s' returned after %lld ms: the device layer is used again\n", name.c_str(),
                msSince(started));
        gAbandoned.fetch_sub(1);
        if (late) runCall(name, late);
        // What the call and its disposal hold (a driver the caller let go
        // of meanwhile) goes now, before the shutdown may count this call
        // settled and end the process under it.
        late = nullptr;
        *task = nullptr;
        settleOne();
      });
  if (!start) {
    hostLog("[device] no thread for '%s': %s\n", name.c_str(), start.reason().c_str());
    if (!limit.forShutdown) return DeviceCall::NoThread;
    runCall(name, *task);
    return DeviceCall::Returned;
  }
  caller.detach();

  std::unique_lock<std::mutex> lock(state->mutex);
  const Clock::time_point deadline = deadlineOf(started, limit);
  bool quitting = false;
  while (!state->done) {
    quitting = !limit.forShutdown && quitRequested();
    const Clock::time_point now = Clock::now();
    if (quitting || now >= deadline) break;
    state->returned.wait_until(lock, !limit.forShutdown ? std::min(deadline, now + kQuitLookEvery) : deadline);
  }
  if (state->done) return DeviceCall::Returned;
  // Counted before the call's thread can see it abandoned and count it back.
  state->abandoned = true;
  gAbandoned.fetch_add(1);
  {
    const std::lock_guard<std::mutex> counted(unsettled().mutex);
    ++unsettled().count;
  }
  lock.unlock();
  hostLog(
      "[device] '%s' has not returned within %lld ms%s: it is left to finish on its own, and no device call is "
      "made until it returns\n",
      name.c_str(), msSince(started), quitting ? " (quitting)" : "");
  return DeviceCall::Abandoned;
}

bool onDeviceCallThread() { return tOnCallThread; }

bool deviceServerAnswering() { return gAbandoned.load() == 0; }

bool awaitAbandonedCalls(DeviceCallLimit limit) {
  const Clock::time_point deadline = deadlineOf(Clock::now(), limit);
  Unsettled& calls = unsettled();
  std::unique_lock<std::mutex> lock(calls.mutex);
  return calls.settled.wait_until(lock, deadline, [&calls] { return calls.count == 0; });
}

std::string deviceCallError(DeviceCall outcome, DeviceCallLimit limit) {
  switch (outcome) {
    case DeviceCall::Returned: return {};
    case DeviceCall::Abandoned:
      if (!limit.forShutdown && quitRequested()) return "the program is quitting";
      return "the audio device did not answer within " + std::to_string(limit.wait.count() / 1000) + " s";
    case DeviceCall::NoThread: return "no thread could be made for the call to the audio device";
    case DeviceCall::Refused: break;
  }
  if (!limit.forShutdown && quitRequested()) return "the program is quitting";
  return "the audio device is not answering";
}

}  // namespace orvane::platform
