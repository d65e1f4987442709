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
    mByKey.clear();
    mWaiting.clear();
  }
  mWorker.stop();
  mDropped.flushNow();
}

platform::ThreadStart PortChanges::start() {
  return mWorker.start([this](const std::atomic<bool>&) {
    mDropped.flush();
    return platform::SerialWorker::Clock::now() + kDropLook;
  });
}

bool PortChanges::post(const std::string& key, std::function<void()> change) {
  std::unique_lock<std::mutex> lock(mMutex);
  if (const auto it = key.empty() ? mByKey.end() : mByKey.find(key); it != mByKey.end()) {
    // Behind the changes asked for before it, as if the replaced one had
    // not been asked for; the task that would have made it makes the one in
    // front, as every task does.
    mWaiting.erase(it->second);
    mByKey.erase(it);
  } else if (const platform::SerialWorker::Posted posted = mWorker.post([this] { makeNext(); });
             posted != platform::SerialWorker::Posted::Queued) {
    lock.unlock();
    if (posted == platform::SerialWorker::Posted::Full) mDropped.report();
    return false;
  }
  mWaiting.push_back({key, std::move(change)});
  if (!key.empty()) mByKey.emplace(key, std::prev(mWaiting.end()));
  return true;
}

bool PortChanges::waitDone(std::chrono::milliseconds limit) { return mWorker.waitDrained(limit); }

void PortChanges::makeNext() {
  // Drops asked for while a change waited on the port layer are told once
  // it has returned, at most a second later.
  mDropped.flush();
  std::unique_lock<std::mutex> lock(mMutex);
  if (mWaiting.empty()) return;  // dropped by the destructor
  Waiting next = std::move(mWaiting.front());
  if (!next.key.empty()) mByKey.erase(next.key);
  mWaiting.pop_front();
  lock.unlock();
  next.change();
}

}  // namespace orvane::midi
