// The record of a running external cue server: its receive threads (one per
// bound socket, at most two) and their shared stop flag. Destroying the record
// stops the server: it sets the flag and waits for every thread, each of which
// notices within its receive time-out.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvane::osc_net {

struct CueServer {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads;

  CueServer() = default;
  CueServer(const CueServer&) = delete;
  CueServer& operator=(const CueServer&) = delete;
  ~CueServer();
};

}  // namespace orvane::osc_net
