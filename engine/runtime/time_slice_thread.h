// A named thread that serves a list of clients in turn, each asking when it
// wants to be called next, and runs the tasks posted to it: the engine's
// "Orvane-RecordIO" thread, on which recordings are opened, written to disk
// and closed.
//
// Clients and tasks are called one at a time on this thread: the tasks
// first, in posting order, then the client due earliest. removeClient waits
// for a call in progress to the client it removes, so the client may be
// destroyed as soon as it returns (a task on this thread may remove a
// client; a client must not remove itself from inside its own
// useTimeSlice). The thread is a SerialWorker (platform/serial_worker.h)
// whose idle work is the clients; a stop drops the tasks not yet begun.
//
// A call that waits on a disk that holds its writes (a frozen file system,
// a hung network mount) cannot be cut short: stopWithin gives it a bound
// and then leaves the thread to end by itself once the call returns, so that
// the owner's shutdown never waits on a file without a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial_worker.h"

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
  using Task = std::function<void()>;

  // name: the thread's system name (at most 15 characters are kept).
  explicit TimeSliceThread(std::string name);
  // Stops the thread (stop()); clients are not called again.
  ~TimeSliceThread();
  TimeSliceThread(const TimeSliceThread&) = delete;
  TimeSliceThread& operator=(const TimeSliceThread&) = delete;

  // Starts the thread unless it runs. Returns why the system would not make
  // it (no memory for its stack, too many threads), empty when it runs: the
  // caller fails its request with that, the program goes on.
  [[nodiscard]] std::string start();
  // Lets the call in progress end and joins the thread; clients stay
  // registered and are served again after start(). Tasks not yet run are
  // dropped.
  void stop();
  // stop(), but the call in progress is given at most `bound` to end. False
  // when it has not: the thread is then left to end by itself as soon as
  // that call returns (it calls nothing after it), everything that call uses
  // must outlive it, and the clients are forgotten (a later start() serves
  // none of them).
  [[nodiscard]] bool stopWithin(std::chrono::milliseconds bound);
  bool isRunning() const;

  // Runs task on the thread after the tasks posted before it, before any
  // client is called again. False, and the task dropped, when the thread
  // does not run.
  [[nodiscard]] bool post(Task task);

  // Registers a client (once; a second add is ignored), first called soon.
  void addClient(TimeSliceClient* client);
  // Unregisters it, after the call in progress to it (if any) has ended.
  void removeClient(TimeSliceClient* client);

 private:
  // The clients, owned with the thread's idle work, so that a thread left to
  // end by itself never reads a TimeSliceThread that is gone.
  struct Clients;
  // Calls the client due earliest if it is due; when to look again.
  static platform::SerialWorker::Clock::time_point serve(Clients& c, const std::atomic<bool>& stopping);

  std::shared_ptr<Clients> mClients;
  platform::SerialWorker mWorker;
};

}  // namespace orvane
