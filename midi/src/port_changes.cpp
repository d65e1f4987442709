#include "midi/src/port_changes.h"

#include <utility>

namespace orvane::midi {

namespace {

// How often an idle thread looks at the drops not yet told.
constexpr auto kDropLook = std::chrono::seconds(1);

}  // namespace

PortChanges::~PortChanges() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
    mByKey.clear();
    mWaiting.clear();
  }
  mWake.notify_all();
  mDone.notify_all();
  if (mThread.joinable()) mThread.join();
  mDropped.flushNow();
}

platform::ThreadStart PortChanges::start() {
  return platform::startThread(mThread, "ov-midi-ports", [this] { run(); });
}

bool PortChanges::post(const std::string& key, std::function<void()> change) {
  {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mStop) return false;
    if (const auto it = key.empty() ? mByKey.end() : mByKey.find(key); it != mByKey.end()) {
      // Behind the changes asked for before it, as if the replaced one had
      // not been asked for.
      mWaiting.erase(it->second);
      mByKey.erase(it);
    } else if (mWaiting.size() >= kMaxWaiting) {
      lock.unlock();
      mDropped.report();
      return false;
    }
    mWaiting.push_back({key, std::move(change)});
    if (!key.empty()) mByKey.emplace(key, std::prev(mWaiting.end()));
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
    // Drops asked for while a change waited on the port layer are told once
    // it has returned, at most a second later.
    lock.unlock();
    mDropped.flush();
    lock.lock();
    if (!mWake.wait_for(lock, kDropLook, [this] { return mStop || !mWaiting.empty(); })) continue;
    if (mStop) return;
    Waiting next = std::move(mWaiting.front());
    if (!next.key.empty()) mByKey.erase(next.key);
    mWaiting.pop_front();
    mBusy = true;
    lock.unlock();
    next.change();
    next.change = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    mBusy = false;
    mDone.notify_all();
  }
}

}  // namespace orvane::midi
