#include "midi/src/hotplug_watcher.h"

#include <thread>

namespace orvane::midi {

void HotplugChannel::post() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mPending;
  }
  mChanged.notify_one();
}

void HotplugChannel::close() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
  }
  mChanged.notify_all();
}

HotplugChannel::Wait HotplugChannel::receive() {
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return mPending > 0 || mClosed; });
  if (mPending == 0) return Wait::Closed;
  --mPending;
  return Wait::Event;
}

HotplugChannel::Wait HotplugChannel::receiveFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mMutex);
  if (!mChanged.wait_for(lock, limit, [this] { return mPending > 0 || mClosed; })) return Wait::Timeout;
  if (mPending == 0) return Wait::Closed;
  --mPending;
  return Wait::Event;
}

void on_hotplug_rescan(const RescanAction& action) {
  // Told under the change lock: a port change made meanwhile (a client's)
  // is neither counted as the rescan's nor told after a later one.
  const auto held = action.devices->hold_changes();
  const PortSnapshot before = action.devices->list_ports();
  action.devices->rescan_ports();
  const PortSnapshot after = action.devices->list_ports();
  const bool changed = !(after == before);
  if (changed) action.outlet.emit(MidiPacketKind::Broadcast, encode_ports_message(after));
}

void hotplug_watcher_loop(HotplugChannel& channel, const std::atomic<bool>& stop, const RescanAction& action,
                          platform::MidiDeviceWatcher* watcher, HotplugTiming timing) {
  using Wait = HotplugChannel::Wait;
  while (true) {
    // Between events, a look once a second tells the end of a run of
    // refused output messages, and lets a watcher that died with its server
    // take a new client once the server is back: the event it posts then
    // has the new server's ports rescanned.
    Wait first = Wait::Timeout;
    while ((first = channel.receiveFor(timing.idle)) == Wait::Timeout) {
      action.devices->flush_refusals();
      if (stop.load()) return;
      if (watcher && watcher->renew()) channel.post();
    }
    if (first == Wait::Closed) return;
    // Debounce: every further event within the quiet time starts it again.
    while (true) {
      if (stop.load()) return;
      const Wait w = channel.receiveFor(timing.quiet);
      if (w == Wait::Closed) return;
      if (w == Wait::Timeout) break;
    }
    if (stop.load()) return;
    on_hotplug_rescan(action);
    std::this_thread::sleep_for(timing.settle);
    if (stop.load()) return;
    on_hotplug_rescan(action);
  }
}

}  // namespace orvane::midi
