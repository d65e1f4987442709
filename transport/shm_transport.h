// ShmTransport: the command transport of "--shm-commands". One trusted peer
// process on this machine writes commands into the command ring of the
// shared segment's peer plane (the engine drains them with the client id
// 'SHMP', engine/host/control/peer_command_drain.h); every reply to 'SHMP' and every
// broadcast the peer subscribed to goes into the plane's reply ring, one
// record each with a running sequence number. The peer's commands wait for
// room for their answers (peer_intake.h), so its replies find room; a reply
// that finds the ring full all the same is dropped and counted in the plane
// header, so the peer can tell how many it lost, and in the line
// "[orvane] reply ring full: N replies dropped" (at most once a second, and
// when the transport stops).
//
// What a cold switch owes the peer (sendOwed: a "/fail" for each command it
// discarded, as many as the peer had waiting) comes all at once, more than
// the ring holds. It waits here, in order, and a writer thread
// ("ov-osc-shmw") puts it into the ring at the pace the peer reads, looking
// every half millisecond while something waits; replies and broadcasts that
// come meanwhile wait behind it (within the queue limit of reader_limits.h,
// which the owed answers never count against), and the peer's next commands
// wait for room as ever. A peer that takes nothing for the stall limit (2 s)
// while something waits for it is given up on: what waits is dropped and
// counted as above.
//
// There is one peer, so each subscriber list holds it or nothing.
//
//   ShmTransport shm;
//   engine.setCommandTransport(&shm);
//   ... boot ...
//   if (!shm.startAfterBoot(engine)) ...  // the engine made no plane, or no thread
//   shm.stopReceiving();                  // before the engine (and its plane) goes
//   engine.shutdown();
//   shm.stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/host/drop_count_log.h"
#include "engine/runtime/osc_transport.h"
#include "engine/runtime/subscriber_list.h"
#include "platform/reader_limits.h"
#include "platform/wake_signal.h"
#include "transport/command_transport.h"

namespace orvane {

class ShmTransport : public CommandTransport {
 public:
  // How often the writer looks at the reply ring while something waits.
  static constexpr std::chrono::microseconds kWriterLook{500};

  explicit ShmTransport(platform::ReaderLimits limits = {}) : mLimits(limits) {}
  ~ShmTransport() override;

  // The plane's start (its header), or null.
  void setPlane(uint8_t* plane) { mPlane.store(plane, std::memory_order_release); }
  [[nodiscard]] bool hasPlane() const { return mPlane.load(std::memory_order_acquire) != nullptr; }

  // --- CommandTransport: takes the plane of the engine's segment and
  // starts the writer; false when the engine made no plane or the system no
  // thread (with a line).
  bool startAfterBoot(const OrvaneEngine& engine) override;
  // Ends the writer: the plane goes with the engine. What waits is handed on
  // by later sends, as far as the ring has room.
  void stopReceiving() override;
  // Counts what still waits as lost, says so, and lets the plane go.
  void stop() override;

  // One record into the reply ring, behind what waits; false without a
  // plane or room (counted lost).
  bool writeReply(const uint8_t* data, uint32_t length) { return send(data, length, false); }

  bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) override;
  bool sendOwed(uint32_t clientId, const uint8_t* data, uint32_t length) override;
  // The one peer is the only subscriber there can be: nothing when it is
  // the client left out.
  void broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) override;
  bool hasSubscribers(Topic topic) override { return !mLists[topic].empty(); }
  bool subscribe(Topic topic, uint32_t clientId) override;
  void subscribePort(Topic, int32_t) override {}
  void unsubscribe(Topic topic, uint32_t clientId) override;
  void unsubscribeAll(Topic topic) override { mLists[topic].clear(); }

  // The writer's pass, also for a caller without the thread: hands on what
  // waits as the ring has room, and gives the peer up after the stall limit.
  void handOn();
  // Replies waiting here for the peer.
  [[nodiscard]] size_t waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::vector<uint8_t> bytes;
    bool owed;
  };

  bool send(const uint8_t* data, uint32_t length, bool owed);
  // Under mLock, with the plane in hand.
  bool writeRecord(uint8_t* plane, const uint8_t* data, uint32_t length);
  void handOnLocked(uint8_t* plane, Clock::time_point now);
  void dropped(uint8_t* plane, uint64_t count);
  void runWriter();

  const platform::ReaderLimits mLimits;
  std::atomic<uint8_t*> mPlane{nullptr};
  std::atomic<uint32_t> mReplyLock{0};
  // The peer's id or nothing.
  SubscriberLists<uint32_t, 1> mLists;

  // What waits for room, in order, and since when the peer last took a
  // reply (or something began to wait).
  mutable std::mutex mLock;
  std::deque<Waiting> mWaiting;
  size_t mWaitingReplyBytes = 0;  // of replies and broadcasts, not owed answers
  uint32_t mReadSeen = 0;
  Clock::time_point mTakenAt{};

  platform::DropCountLog mDrops{kReplyDropText};
  platform::WakeSignal mWake;
  std::atomic<bool> mStop{false};
  std::thread mWriter;
};

}  // namespace orvane
