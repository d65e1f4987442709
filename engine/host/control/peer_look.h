// PeerLook: the peer plane's command ring is read whether or not blocks run.
//
// The gateway reads the peer's command ring after a block; while the device
// calls back no more (a stall, a pause, a JACK server held up) nothing would
// read it, and what the peer wrote meanwhile would reach the engine when the
// blocks came back, stamped then: a "/sched/flush" written before timed notes
// fell due would be taken in after them, a plain command after every timed
// one due during the hold. A UDP or stream client's command is taken in when
// it arrives; so is the peer's now. A thread of its own ("ov-peer-look")
// looks every millisecond while no block has run since its last look (every
// 5 ms while blocks run, when the gateway reads anyway) and, when the peer
// has written commands, reads them as the gateway does: each goes into the
// IN ring as its answers have room, stamped when it was seen, and the first
// block after the hold takes it in before what fell due after it was written.
//
// Both readers go through read(), one at a time. A device change that parks
// the gateway parks this thread too (park, unpark): what a switch empties and
// takes over is not read behind its back.
//
//   PeerLook look(plane, processCounter, [this] { readPeerRing(); });
//   gateway.addCustomReader([&look] { look.read(); });
//   if (!look.start()) ...   // no thread: the boot fails
//
// Threads: read() on the gateway thread and this one; park and unpark on the
// thread that parks the gateway; start and stop on the owner's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/thread_start.h"
#include "platform/wake_signal.h"

namespace orvane {

class PeerLook {
 public:
  // How often it looks while no block runs, and while blocks run.
  static constexpr std::chrono::microseconds kHeldLook{1000};
  static constexpr std::chrono::microseconds kRunningLook{5000};
  // How often a park asks whether a read in progress has ended.
  static constexpr std::chrono::microseconds kParkPoll{200};

  // plane: the peer plane (its header); blocks: the count of blocks run;
  // readRing: one read of the command ring, as the gateway's pass makes it.
  // None is owned; each outlives the thread.
  PeerLook(const uint8_t* plane, const std::atomic<uint32_t>& blocks, std::function<void()> readRing);
  ~PeerLook();
  PeerLook(const PeerLook&) = delete;
  PeerLook& operator=(const PeerLook&) = delete;

  // Starts the thread; the refusal when the system makes none.
  [[nodiscard]] platform::ThreadStart start();
  // Ends and joins the thread, once a read in progress has ended.
  void stop();

  // One read of the ring, never beside another.
  void read();

  // No read of the thread's from now on; true once one in progress has
  // ended, false when it did not within `limit` (the park is withdrawn).
  [[nodiscard]] bool park(std::chrono::milliseconds limit);
  void unpark() { mParked.store(false, std::memory_order_release); }

 private:
  void run();

  const uint8_t* mPlane;
  const std::atomic<uint32_t>& mBlocks;
  std::function<void()> mReadRing;
  std::mutex mReading;
  std::atomic<bool> mParked{false};
  std::atomic<bool> mStop{false};
  platform::WakeSignal mWake;
  std::thread mThread;
};

}  // namespace orvane
