#include "midi/src/port_changes.h"

#include <utility>

#include "platform/host_log.h"

namespace orvane::midi {

PortChanges::~PortChanges() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
    mWaiting.clear();
  }
  mWake.notify_all();
  mDone.notify_all();
  if (mThread.joinable()) mThread.join();
}

platform::ThreadStart PortChanges::start() {
  return platform::startThread(mThread, "ov-midi-ports", [this] { run(); });
}

bool PortChanges::post(std::function<void()> change) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStop) return false;
    if (mWaiting.size() >= kMaxWaiting) {
      platform::hostLog("[orvane] MIDI: a port change dropped: %zu wait for the port layer\n", mWaiting.size());
      return false;
    }
    mWaiting.push_back(std::move(change));
  }
  mWake.notify_one();
  return true;
}

bool PortChanges::waitDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mDone.wait_for(lock, limit, [this] { return mStop || (mWaiting.empty() && !mBusy); });
}

void PortChanges::run() {
  std::unique_lock<std::mutex> lock(mMutex);
  while (true) {
    mWake.wait(lock, [this] { return mStop || !mWaiting.empty(); });
    if (mStop) return;
    std::function<void()> change = std::move(mWaiting.front());
    mWaiting.pop_front();
    mBusy = true;
    lock.unlock();
    change();
    change = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    mBusy = false;
    mDone.notify_all();
  }
}

}  // namespace orvane::midi
