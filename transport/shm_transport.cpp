#include "transport/shm_transport.h"

#include "engine/host/control/peer_command_drain.h"
#include "engine/host/orvane_engine.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/host_log.h"
#include "platform/thread_start.h"

namespace orvane {

ShmTransport::~ShmTransport() {
  stopReceiving();
  stop();
}

bool ShmTransport::startAfterBoot(const OrvaneEngine& engine) {
  setPlane(engine.peerPlane());
  if (!hasPlane()) return false;
  if (mWriter.joinable()) return true;
  mStop.store(false, std::memory_order_release);
  if (const platform::ThreadStart started = platform::startThread(mWriter, "ov-osc-shmw", [this] { runWriter(); });
      !started) {
    platform::hostLog("[osc] no thread to write the peer plane's replies: %s\n", started.reason().c_str());
    return false;
  }
  return true;
}

void ShmTransport::stopReceiving() {
  if (!mWriter.joinable()) return;
  mStop.store(true, std::memory_order_release);
  mWake.signal();
  mWriter.join();
}

void ShmTransport::stop() {
  {
    std::lock_guard lock(mLock);
    // The plane may be gone with the engine: the count is told in the line
    // alone.
    mDrops.report(mWaiting.size());
    mWaiting.clear();
    mWaitingReplyBytes = 0;
  }
  setPlane(nullptr);
  mDrops.flushNow();
}

bool ShmTransport::writeRecord(uint8_t* plane, const uint8_t* data, uint32_t length) {
  PeerPlaneHeader* header = peer_plane_header(plane);
  // The generic ring writer: the wrap marker, the space rules and the
  // sequence number taken only for a record that is written.
  return ring_write_record(plane + kPeerReplyRingOffset, kPeerReplyRingSize, &header->replyWrite, &header->replyRead,
                           &header->replySequence, &mReplyLock, data, length, kShmClientId);
}

void ShmTransport::dropped(uint8_t* plane, uint64_t count) {
  if (count == 0) return;
  peer_plane_header(plane)->replyRefused.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
  mDrops.report(count);
}

void ShmTransport::handOnLocked(uint8_t* plane, Clock::time_point now) {
  const uint32_t read = peer_plane_header(plane)->replyRead.load(std::memory_order_acquire);
  if (read != mReadSeen) {
    mReadSeen = read;
    mTakenAt = now;
  }
  while (!mWaiting.empty()) {
    const Waiting& w = mWaiting.front();
    if (!writeRecord(plane, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()))) break;
    if (!w.owed) mWaitingReplyBytes -= w.bytes.size();
    mWaiting.pop_front();
  }
  if (mWaiting.empty() || !mLimits.stalled(mTakenAt, now)) return;
  // The peer stopped reading: what waits for it goes, and it costs no one
  // else anything.
  const uint64_t lost = mWaiting.size();
  mWaiting.clear();
  mWaitingReplyBytes = 0;
  dropped(plane, lost);
}

void ShmTransport::handOn() {
  uint8_t* plane = mPlane.load(std::memory_order_acquire);
  if (plane == nullptr) return;
  std::lock_guard lock(mLock);
  handOnLocked(plane, Clock::now());
}

size_t ShmTransport::waiting() const {
  std::lock_guard lock(mLock);
  return mWaiting.size();
}

bool ShmTransport::send(const uint8_t* data, uint32_t length, bool owed) {
  uint8_t* plane = mPlane.load(std::memory_order_acquire);
  if (plane == nullptr) return false;
  std::lock_guard lock(mLock);
  const Clock::time_point now = Clock::now();
  handOnLocked(plane, now);
  const bool nothingWaits = mWaiting.empty();
  if (nothingWaits && writeRecord(plane, data, length)) return true;
  // A reply the peer's commands made room for finds it; one that does not
  // (a broadcast the peer reads too slowly) is lost, as ever, unless owed
  // answers wait before it: it keeps its place behind them.
  if (!owed && (nothingWaits || !mLimits.admits(mWaitingReplyBytes, false, length))) {
    dropped(plane, 1);
    return false;
  }
  if (nothingWaits) {
    mTakenAt = now;
    mWake.signal();
  }
  mWaiting.push_back(Waiting{std::vector<uint8_t>(data, data + length), owed});
  if (!owed) mWaitingReplyBytes += length;
  return true;
}

bool ShmTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool /*notification*/) {
  return clientId == kShmClientId && send(data, length, false);
}

bool ShmTransport::sendOwed(uint32_t clientId, const uint8_t* data, uint32_t length) {
  return clientId == kShmClientId && send(data, length, true);
}

void ShmTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  if (exceptClient != kShmClientId && !mLists[topic].empty()) (void)send(data, length, false);
}

bool ShmTransport::subscribe(Topic topic, uint32_t clientId) {
  return clientId == kShmClientId && mLists[topic].add(clientId);
}

void ShmTransport::unsubscribe(Topic topic, uint32_t clientId) {
  if (clientId == kShmClientId) mLists[topic].remove(clientId);
}

void ShmTransport::runWriter() {
  while (!mStop.load(std::memory_order_acquire)) {
    handOn();
    mDrops.flush();
    // Every half millisecond while something waits (the peer reads
    // without a word to us); else until a send finds no room, or a second
    // for the line of what was dropped.
    const auto look = waiting() > 0 ? std::chrono::duration_cast<Clock::duration>(kWriterLook)
                                    : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
    (void)mWake.waitUntil(Clock::now() + look);
  }
}

}  // namespace orvane
