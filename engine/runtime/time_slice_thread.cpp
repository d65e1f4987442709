#include "engine/runtime/time_slice_thread.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace orvane {

struct TimeSliceThread::Clients {
  using Clock = platform::SerialWorker::Clock;
  struct Entry {
    TimeSliceClient* client;
    Clock::time_point due;
  };
  // Held while a client is called, so removeClient can wait for the call.
  std::mutex callMutex;
  // Guards the list.
  std::mutex mutex;
  std::vector<Entry> list;
};

TimeSliceThread::TimeSliceThread(std::string name)
    : mClients(std::make_shared<Clients>()), mWorker({std::move(name), platform::SerialWorker::AtStop::DropQueued}) {}

TimeSliceThread::~TimeSliceThread() { stop(); }

std::string TimeSliceThread::start() {
  return mWorker.start([clients = mClients](const std::atomic<bool>& stopping) { return serve(*clients, stopping); })
      .reason();
}

void TimeSliceThread::stop() { mWorker.stop(); }

bool TimeSliceThread::stopWithin(std::chrono::milliseconds bound) {
  if (mWorker.stopWithin(bound)) return true;
  // The thread left to end keeps the old clients, and may hold their call
  // lock for as long as its call does not return.
  mClients = std::make_shared<Clients>();
  return false;
}

bool TimeSliceThread::isRunning() const { return mWorker.running(); }

bool TimeSliceThread::post(Task task) {
  return mWorker.post(std::move(task)) == platform::SerialWorker::Posted::Queued;
}

void TimeSliceThread::addClient(TimeSliceClient* client) {
  if (!client) return;
  {
    std::lock_guard<std::mutex> lock(mClients->mutex);
    for (const Clients::Entry& e : mClients->list)
      if (e.client == client) return;
    mClients->list.push_back(Clients::Entry{client, Clients::Clock::now()});
  }
  mWorker.wake();
}

void TimeSliceThread::removeClient(TimeSliceClient* client) {
  std::lock_guard<std::mutex> call(mClients->callMutex);
  std::lock_guard<std::mutex> lock(mClients->mutex);
  std::erase_if(mClients->list, [client](const Clients::Entry& e) { return e.client == client; });
}

platform::SerialWorker::Clock::time_point TimeSliceThread::serve(Clients& c, const std::atomic<bool>& stopping) {
  // Call lock before list lock, as in removeClient. Tasks run without the
  // call lock, so a task may remove a client.
  std::unique_lock<std::mutex> call(c.callMutex);
  std::unique_lock<std::mutex> lock(c.mutex);
  if (stopping) return Clients::Clock::time_point::max();
  auto next = std::min_element(c.list.begin(), c.list.end(),
                               [](const Clients::Entry& a, const Clients::Entry& b) { return a.due < b.due; });
  // Nothing due: the wait is the worker's, without the call lock, so clients
  // can be removed meanwhile; an added one wakes it.
  if (next == c.list.end()) return Clients::Clock::time_point::max();
  if (next->due > Clients::Clock::now()) return next->due;
  TimeSliceClient* client = next->client;
  lock.unlock();
  const int waitMs = client->useTimeSlice();
  lock.lock();
  // Still registered: removal needs the call lock held here. The list may
  // have grown meanwhile, so the entry is looked up again.
  const Clients::Clock::time_point now = Clients::Clock::now();
  for (Clients::Entry& e : c.list) {
    if (e.client == client) e.due = now + std::chrono::milliseconds(std::max(waitMs, 0));
  }
  // Tasks and a stop are looked at before the next client.
  return now;
}

}  // namespace orvane
