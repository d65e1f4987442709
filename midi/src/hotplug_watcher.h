// The hot-plug side of the MIDI service: the back end's device watcher posts
// bare events into a channel; the thread "ov-midi-hotswap" waits until they
// have been quiet for 200 ms, rescans the registry and broadcasts the port
// lists when they changed, then rescans once more 450 ms later for devices
// whose ports appear late. While no event comes it tells, once a second,
// the output messages the ports refused since the last line, and has the
// device watcher renew itself: a JACK server that went away and came back
// posts no event, so the renewal stands for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "midi/src/midi_callbacks.h"
#include "midi/src/midi_devices.h"
#include "platform/midi_device_watcher.h"

namespace orvane::midi {

// Unbounded, many senders, one receiver; events carry nothing, so a count
// holds them.
class HotplugChannel {
 public:
  enum class Wait { Event, Timeout, Closed };

  void post();
  // Ends the channel: the receiver sees Closed once the events are taken.
  void close();
  // Takes one event, waiting without limit.
  Wait receive();
  // Takes one event, waiting at most the time given.
  Wait receiveFor(std::chrono::milliseconds limit);

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  size_t mPending = 0;
  bool mClosed = false;
};

struct RescanAction {
  MidiOutlet outlet;
  std::shared_ptr<MidiDevices> devices;
};

struct HotplugTiming {
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds settle{450};
  // Between two looks at the count of refused output messages while no
  // event comes.
  std::chrono::milliseconds idle{1000};
};

// One rescan; "/midi/ports" goes out only when the lists changed.
void on_hotplug_rescan(const RescanAction& action);

// The body of "ov-midi-hotswap"; ends when the stop flag is seen or the
// channel is closed. The device watcher that posts into the channel, if
// any, must outlive the loop.
void hotplug_watcher_loop(HotplugChannel& channel, const std::atomic<bool>& stop, const RescanAction& action,
                          platform::MidiDeviceWatcher* watcher, HotplugTiming timing = {});

}  // namespace orvane::midi
