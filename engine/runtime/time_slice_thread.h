// A named thread that serves a list of clients in turn, each asking when it
// wants to be called next: the engine's "Orvane-RecordIO" thread, on which
// recordings are written to disk.
//
// Clients are called one at a time on this thread, earliest due first.
// removeClient waits for a call in progress to the client it removes, so the
// client may be destroyed as soon as it returns (it must not be called from
// inside a client's own useTimeSlice).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class TimeSliceClient {
 public:
  virtual ~TimeSliceClient() = default;
  // Does one piece of work on the time-slice thread; returns the
  // milliseconds until it wants to be called again (0 or less: at once).
  virtual int useTimeSlice() = 0;
};

class TimeSliceThread {
 public:
  // name: the thread's system name (at most 15 characters are kept).
  explicit TimeSliceThread(std::string name);
  // Stops the thread; clients are not called again.
  ~TimeSliceThread();
  TimeSliceThread(const TimeSliceThread&) = delete;
  TimeSliceThread& operator=(const TimeSliceThread&) = delete;

  // Starts the thread unless it runs. Returns why the system would not make
  // it (no memory for its stack, too many threads), empty when it runs: the
  // caller fails its request with that, the program goes on.
  [[nodiscard]] std::string start();
  // Lets the call in progress end and joins the thread; clients stay
  // registered and are served again after start().
  void stop();
  bool isRunning() const;

  // Registers a client (once; a second add is ignored), first called soon.
  void addClient(TimeSliceClient* client);
  // Unregisters it, after the call in progress to it (if any) has ended.
  void removeClient(TimeSliceClient* client);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    TimeSliceClient* client;
    Clock::time_point due;
  };

  void run();

  const std::string mName;
  // Held while a client is called, so removeClient can wait for the call.
  std::mutex mCallMutex;
  // Guards the list, the stop flag and the wake-ups.
  mutable std::mutex mMutex;
  std::condition_variable mWake;
  std::vector<Entry> mClients;
  bool mStopping = false;
  std::thread mThread;
};

}  // namespace orvane
