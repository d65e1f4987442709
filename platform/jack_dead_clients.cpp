#include "platform/jack_dead_clients.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/process_signals.h"

namespace orvane::platform {

void keepUntilExit(const void* object) {
  static std::mutex mutex;
  static auto* kept = new std::vector<const void*>();  // never freed: see the header
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(object);
}

namespace {

std::atomic<uint64_t> gServerEnds{0};

// Whether opens wait for the ended device's queued work, and for which
// note: a release queued for an earlier note settles no later one.
struct OpensHeldBack {
  std::mutex mutex;
  std::condition_variable settled;
  bool waiting = false;
  uint64_t note = 0;
  JackQueuedWork work;
};
OpensHeldBack& heldBack() {
  static auto* held = new OpensHeldBack();  // never freed: a release may run as the process ends
  return *held;
}

void settle(OpensHeldBack& held) {
  held.waiting = false;
  held.settled.notify_all();
}

// How often a waiter looks at the quit flag.
constexpr auto kHeldOpensQuitLookEvery = std::chrono::milliseconds(50);

// The note is made on libjack's own threads (a client's shutdown
// callback), which libjack cancels when it frees or closes their client:
// a cancel taken inside the release's posting (a write to the message
// queue's pipe, within a function that may not throw) would end the
// process. It is taken after the note, where libjack's thread looks for it.
class NoCancelHere {
 public:
  NoCancelHere() { (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &mWas); }
  ~NoCancelHere() { (void)pthread_setcancelstate(mWas, nullptr); }
  NoCancelHere(const NoCancelHere&) = delete;
  NoCancelHere& operator=(const NoCancelHere&) = delete;

 private:
  int mWas = PTHREAD_CANCEL_ENABLE;
};

}  // namespace

uint64_t jackServerEnds() { return gServerEnds.load(); }

std::shared_mutex& jackOpenLock() {
  static auto* lock = new std::shared_mutex();  // never freed: calls may outlive the exit's destructors
  return *lock;
}

void setJackQueuedWork(JackQueuedWork work) {
  OpensHeldBack& held = heldBack();
  const std::lock_guard<std::mutex> lock(held.mutex);
  held.work = std::move(work);
}

void noteJackServerEnded() {
  const NoCancelHere uncancelled;
  gServerEnds.fetch_add(1);
  OpensHeldBack& held = heldBack();
  uint64_t note = 0;
  std::function<bool(std::function<void()>)> queueBehind;
  {
    const std::lock_guard<std::mutex> lock(held.mutex);
    note = ++held.note;
    held.waiting = true;
    queueBehind = held.work.queueBehind;
  }
  // Released when the task runs, or when it goes unrun: a queue that drops
  // it (its thread's end, no thread to run it) drops the work before it too.
  struct Release {
    explicit Release(uint64_t n) : note(n) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    const uint64_t note;
    ~Release() {
      OpensHeldBack& h = heldBack();
      const std::lock_guard<std::mutex> lock(h.mutex);
      if (h.note == note && h.waiting) settle(h);
    }
  };
  auto release = std::make_shared<Release>(note);
  if (queueBehind) (void)queueBehind([release]() mutable { release.reset(); });
}

void endedAudioDeviceGone() {
  OpensHeldBack& held = heldBack();
  const std::lock_guard<std::mutex> lock(held.mutex);
  if (held.waiting) settle(held);
}

bool jackOpensAllowed() {
  OpensHeldBack& held = heldBack();
  const std::lock_guard<std::mutex> lock(held.mutex);
  return !held.waiting;
}

bool awaitJackOpens(std::chrono::milliseconds bound) {
  OpensHeldBack& held = heldBack();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lock(held.mutex);
  while (held.waiting) {
    if (onDeviceCallThread() || (held.work.isItsThread && held.work.isItsThread()) || quitRequested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    held.settled.wait_until(lock, std::min(deadline, now + kHeldOpensQuitLookEvery));
  }
  return true;
}

std::unique_lock<std::shared_mutex> holdJackOpens() {
  (void)awaitJackOpens();
  return std::unique_lock<std::shared_mutex>(jackOpenLock());
}

}  // namespace orvane::platform
