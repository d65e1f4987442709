// The MIDI service's port changes (opening and closing ports, the rescans a
// client asks for) on a thread of their own, "ov-midi-ports", one at a
// time in the order asked. Such a change calls the port layer, which waits
// on a JACK server that does not answer (stopped, hung) for as long as it
// does not: that holds this thread alone, never the gateway that serves
// every client, and a shutdown abandons it within its bound.
//
//   PortChanges changes;
//   if (!changes.start()) ...;
//   changes.post("out:synth", [devices] { devices->open_output_port("synth"); });
//
// Changes of one key (a port's) replace each other while they wait: only
// the port's last request counts, and it goes behind every other change
// asked for before it, so a client that turns a port on and off faster
// than the port layer answers ends with the port as it asked last, however
// many it asked for. At most kMaxWaiting changes wait (a key's counting as
// one); one past that is dropped, and the drops are counted in a line at most
// once a second (this thread tells the end of a run within a second of
// running again). The thread is a SerialWorker (platform/serial_worker.h)
// that drops what waits at a stop and lets kMaxWaiting tasks wait, one per
// waiting change; a replacement moves a change and posts no task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/drop_count_log.h"
#include "platform/serial_worker.h"
#include "platform/thread_start.h"

namespace orvane::midi {

// "[orvane] MIDI: N port changes dropped: ..."
inline constexpr platform::DropLineText kDroppedChangeText{"[orvane] ", "MIDI: ", "port change", "port changes",
                                                           " dropped: 1024 changes already wait for the port layer"};

class PortChanges {
 public:
  static constexpr size_t kMaxWaiting = 1024;

  PortChanges() = default;
  // Stops the thread: what still waits is dropped, the change under way
  // ends first.
  ~PortChanges();
  PortChanges(const PortChanges&) = delete;
  PortChanges& operator=(const PortChanges&) = delete;

  [[nodiscard]] platform::ThreadStart start();
  // Queues the change; one of the same key that waits is replaced by it.
  // An empty key replaces nothing. False when it was dropped.
  bool post(const std::string& key, std::function<void()> change);
  // Waits at most the limit until every change posted before has been
  // made; false when one has not.
  bool waitDone(std::chrono::milliseconds limit);

 private:
  struct Waiting {
    std::string key;
    std::function<void()> change;
  };

  // The worker's task for each waiting change: makes the one in front.
  void makeNext();

  std::mutex mMutex;
  // The changes in the order they are made, one worker task each: a
  // replacement moves a change without posting another task.
  std::list<Waiting> mWaiting;
  // The waiting change of each key that has one.
  std::unordered_map<std::string, std::list<Waiting>::iterator> mByKey;
  platform::DropCountLog mDropped{kDroppedChangeText};
  platform::SerialWorker mWorker{{"ov-midi-ports", platform::SerialWorker::AtStop::DropQueued, kMaxWaiting}};
};

}  // namespace orvane::midi
