// The threads a server starts for its connections (a stream server's
// readers, the pipe's ends of connections whose clients ended their side):
// each is joined once it has finished, by reap() from the thread that starts
// them, and every one at stop by joinAll().
//
//   ConnectionThreads threads;
//   threads.reap();
//   if (const platform::ThreadStart started = threads.start("ov-osc-stream", [..] { ... }); !started) ...;
//   ...
//   threads.joinAll();  // at stop, once every body has been told to end
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_start.h"

namespace orvane::osc_net {

class ConnectionThreads {
 public:
  // Runs body on a thread of its own named name; the refusal when the system
  // gave none (or no memory to keep it), and then body has not run.
  template <typename Body>
  platform::ThreadStart start(const char* name, Body&& body) {
    std::shared_ptr<std::atomic<bool>> done = makeRoom();
    if (!done) return platform::ThreadStart::refused(ENOMEM);
    std::thread thread;
    const platform::ThreadStart started =
        platform::startThread(thread, name, [body = std::forward<Body>(body), done]() mutable {
          body();
          done->store(true);
        });
    if (started) keep(std::move(thread), std::move(done));
    return started;
  }
  // Joins the threads whose body has returned.
  void reap();
  // Joins every thread.
  void joinAll();

 private:
  // The flag of a thread to come, with room kept for it; none without
  // memory.
  std::shared_ptr<std::atomic<bool>> makeRoom();
  void keep(std::thread thread, std::shared_ptr<std::atomic<bool>> done);

  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mMutex;  // never held while joining
  std::vector<Entry> mEntries;
};

}  // namespace orvane::osc_net
