#include "engine/runtime/time_slice_thread.h"

#include <algorithm>

#include "platform/thread_start.h"

namespace orvane {

TimeSliceThread::TimeSliceThread(std::string name) : mName(std::move(name)) {}

TimeSliceThread::~TimeSliceThread() { stop(); }

std::string TimeSliceThread::start() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mThread.joinable()) return {};
  mStopping = false;
  return platform::startThread(mThread, mName, [this] { run(); }).reason();
}

void TimeSliceThread::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mThread.joinable()) return;
    mStopping = true;
    thread = std::move(mThread);
  }
  mWake.notify_all();
  thread.join();
}

bool TimeSliceThread::isRunning() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mThread.joinable();
}

void TimeSliceThread::addClient(TimeSliceClient* client) {
  if (!client) return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& e : mClients)
      if (e.client == client) return;
    mClients.push_back(Entry{client, Clock::now()});
  }
  mWake.notify_all();
}

void TimeSliceThread::removeClient(TimeSliceClient* client) {
  std::lock_guard<std::mutex> call(mCallMutex);
  std::lock_guard<std::mutex> lock(mMutex);
  std::erase_if(mClients, [client](const Entry& e) { return e.client == client; });
}

void TimeSliceThread::run() {
  for (;;) {
    // Call lock before list lock, as in removeClient.
    std::unique_lock<std::mutex> call(mCallMutex);
    std::unique_lock<std::mutex> lock(mMutex);
    if (mStopping) return;
    auto next = std::min_element(mClients.begin(), mClients.end(),
                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
    if (next == mClients.end() || next->due > Clock::now()) {
      // Nothing due: wait without holding the call lock, so clients can be
      // removed meanwhile.
      // The deadline is copied: the wait reads it again after it wakes, and
      // a client added meanwhile may have moved the list.
      call.unlock();
      if (next == mClients.end()) {
        mWake.wait(lock);
      } else {
        const Clock::time_point due = next->due;
        mWake.wait_until(lock, due);
      }
      continue;
    }
    TimeSliceClient* client = next->client;
    lock.unlock();
    const int waitMs = client->useTimeSlice();
    lock.lock();
    // Still registered: removal needs the call lock held here. The list may
    // have grown meanwhile, so the entry is looked up again.
    for (Entry& e : mClients) {
      if (e.client == client) e.due = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    }
  }
}

}  // namespace orvane
