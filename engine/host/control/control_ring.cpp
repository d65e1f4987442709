#include "engine/host/control/control_ring.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "engine/runtime/router.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "platform/spin_lock.h"
#include "server/command_outcome.h"
#include "server/packet_writer.h"
#include "server/reply_route.h"

namespace orvane {
namespace {

// The longest address a "/fail" of a lost message repeats.
constexpr size_t kFailAddressBytes = 64;

std::atomic<uint64_t> gLost{0};

// Bytes a message takes in the ring.
uint64_t control_record_bytes(uint32_t length) { return ring_record_bytes(kRingHeaderBytes + uint64_t{length}); }

// "/fail" <address> <reason> to the client, through the OUT ring as any
// answer of the audio thread goes; its room was weighed with the message's.
// The OUT ring has that one writer: a writer on another thread (a cold
// switch handing on what it held) leaves the loss to the count and its line.
void answer_lost(uint32_t sourceId, const uint8_t* message, uint32_t length) {
  if (sourceId == 0 || !engine_on_audio_thread()) return;
  const size_t address = strnlen(reinterpret_cast<const char*>(message), length);
  static_assert(sizeof kControlRingTooLargeReason >= sizeof kControlRingLostReason);
  char buffer[kFailAddressBytes + sizeof kControlRingTooLargeReason + 32];
  PacketWriter w(buffer, sizeof buffer);
  write_fail(w, std::string_view(reinterpret_cast<const char*>(message), std::min(address, kFailAddressBytes)),
             control_record_bytes(length) >= kControlRingBytes ? kControlRingTooLargeReason : kControlRingLostReason);
  if (w.overflowed()) return;
  const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, sourceId);
  reply_to_out_ring(&route, w.data(), w.size());
}

}  // namespace

uint64_t control_ring_lost() { return gLost.load(std::memory_order_relaxed); }

bool ControlRing::write(uint32_t sourceId, const uint8_t* message, uint32_t length) {
  if (!message || length == 0) return false;
  bool written;
  {
    // The record takes the counter's next number only when written, and no
    // other writer takes one meanwhile: its place is noted at that number
    // before the record is published for the reader.
    platform::ScopedSpinLock hold(writerLock);
    outPlaces[sequence.load(std::memory_order_relaxed) % kControlRingPlaces] = engine_out_ring_place();
    written = ring_write_record(data, kControlRingBytes, &head, &tail, &sequence, nullptr, message, length, sourceId);
  }
  if (written) return true;
  if (EngineMetrics* m = engine_metrics()) m->dropped.fetch_add(1, std::memory_order_relaxed);
  gLost.fetch_add(1, std::memory_order_relaxed);
  answer_lost(sourceId, message, length);
  return false;
}

bool ControlRing::roomFor(uint32_t length) const {
  if (control_record_bytes(length) >= kControlRingBytes) return true;
  const uint32_t w = head.load(std::memory_order_relaxed);
  const uint32_t r = tail.load(std::memory_order_acquire);
  return ring_record_fits(kControlRingBytes, w, r, length);
}

uint32_t ControlRing::read(const RingRecordHandler& handler) {
  const uint32_t n = drain_ring(data, kControlRingBytes, &head, &tail, nullptr, RingCounters{}, 0, handler, nullptr);
  rewindEmpty();
  return n;
}

uint32_t ControlRing::readInOrder(const RingRecordHandler& handler, const Answers& answers) {
  const std::function<std::optional<OutRingPlace>()> bound = [this] { return nextPlace(); };
  const uint32_t n = drain_ring(
      data, kControlRingBytes, &head, &tail, nullptr, RingCounters{}, 0,
      [&](uint32_t sourceId, const uint8_t* payload, uint32_t length, uint32_t seq) {
        // The record is still the next unread one here.
        (void)drain_out_ring_before(bound, answers.out, answers.context);
        if (handler) handler(sourceId, payload, length, seq);
        (void)drain_notify_ring(answers.notify, answers.context, 0);
      },
      nullptr);
  (void)drain_out_ring_before(bound, answers.out, answers.context);
  rewindEmpty();
  return n;
}

std::optional<OutRingPlace> ControlRing::nextPlace() const {
  const uint32_t w = head.load(std::memory_order_acquire);
  uint32_t r = tail.load(std::memory_order_relaxed);
  if (w >= kControlRingBytes) return std::nullopt;
  for (int step = 0; step < 2 && r != w && r < kControlRingBytes; ++step) {
    const RingRecordLook look = ring_look(data, kControlRingBytes, w, r, -1, RingDamage::Drop);
    if (look.stop != RingStop::Empty) return std::nullopt;
    if (!look.wrap) return outPlaces[look.seq % kControlRingPlaces];
    r = 0;
  }
  return std::nullopt;
}

void ControlRing::rewindEmpty() {
  // Both cursors back to 0 while the ring is empty. Under the writers'
  // lock: no writer is between its look at the cursors and its publish,
  // and the next one to take the lock sees both stores (and, as with any
  // read position, writes the bytes read here only after they were read).
  // The write position is stored only while it equals the read position,
  // so nothing unread is let go. A look without the lock (roomFor, pending)
  // may find one store done and not the other: a ring that seems to hold
  // the rest of it, or to have room only before the end or only before the
  // read position, which the ring at 0 has too. So such a look errs towards
  // waiting one block, never towards a record that does not fit.
  const uint32_t r = tail.load(std::memory_order_relaxed);
  if (r != 0 && head.load(std::memory_order_acquire) == r) {
    platform::ScopedSpinLock hold(writerLock);
    if (head.load(std::memory_order_relaxed) == r) {
      tail.store(0, std::memory_order_release);
      head.store(0, std::memory_order_release);
    }
  }
}

bool ControlRing::pending() const {
  return head.load(std::memory_order_acquire) != tail.load(std::memory_order_acquire);
}

bool ControlRing::queueNrtMessage(void* ring, const RouteCallCtx* call, const uint8_t* message, uint32_t length) {
  if (ring) static_cast<ControlRing*>(ring)->write(call ? call->sourceId : 0, message, length);
  return true;
}

bool ControlRing::hasRoom(void* ring, uint32_t length) {
  return !ring || static_cast<const ControlRing*>(ring)->roomFor(length);
}

}  // namespace orvane
