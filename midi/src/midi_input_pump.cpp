/*
 * Carries MIDI messages from the threads of the ports to one pump thread through a byte ring per
 * input. push writes a record of timestamp, size and bytes, publishes it and signals; run wakes,
 * refreshes its copy of the queue list if that changed, and drains each queue into
 * handle_midi_input. The wake signal is shared by the queues and the pump's destructor.
 */
#include "midi/src/midi_input_pump.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/thread_start.h"

namespace orvane::midi {

namespace {

struct RecordHeader {
  uint64_t timestampUs;
  uint32_t size;
};
// The packed size, 12 bytes. sizeof(RecordHeader) can be larger through padding, so the fields are
// written and read one by one.
constexpr int32_t kHeaderBytes = sizeof(uint64_t) + sizeof(uint32_t);

}  // namespace

MidiInputQueue::MidiInputQueue(std::string portId, std::string displayName, std::shared_ptr<platform::WakeSignal> wake)
    : mPortId(std::move(portId)),
      mDisplayName(std::move(displayName)),
      mWake(std::move(wake)),
      mBytes(std::make_unique<uint8_t[]>(kCapacityBytes)) {}

// Copies in two parts when the range passes the ring's end: 10 bytes at 65530 put 6 at the end and
// 4 at offset 0. Without a wrap the second copy has length 0.
void MidiInputQueue::write(int32_t at, const void* from, int32_t n) noexcept {
  const int32_t first = std::min(n, kCapacityBytes - at);
  std::memcpy(&mBytes[at], from, static_cast<size_t>(first));
  std::memcpy(&mBytes[0], static_cast<const uint8_t*>(from) + first, static_cast<size_t>(n - first));
}

void MidiInputQueue::read(int32_t at, void* to, int32_t n) const noexcept {
  const int32_t first = std::min(n, kCapacityBytes - at);
  std::memcpy(to, &mBytes[at], static_cast<size_t>(first));
  std::memcpy(static_cast<uint8_t*>(to) + first, &mBytes[0], static_cast<size_t>(n - first));
}

bool MidiInputQueue::push(uint64_t timestampUs, const uint8_t* bytes, size_t size) noexcept {
  if (size == 0) return true;
  // Checked on size_t before the cast to int32_t, so a huge size cannot turn negative. The longest
  // message let through here is 65524 bytes.
  if (size > static_cast<size_t>(kCapacityBytes - kHeaderBytes)) {
    mDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const auto length = static_cast<int32_t>(size);
  const FifoIndex::Regions room = mFifo.prepareToWrite(kHeaderBytes + length);
  if (room.total() < kHeaderBytes + length) {
    mDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const auto size32 = static_cast<uint32_t>(size);
  write(room.start1, &timestampUs, sizeof timestampUs);
  write((room.start1 + 8) % kCapacityBytes, &size32, sizeof size32);
  write((room.start1 + kHeaderBytes) % kCapacityBytes, bytes, length);
  // Published only after all three writes, so the consumer never meets a header without its bytes;
  // the signal follows, so a woken pump finds the record.
  mFifo.finishedWrite(kHeaderBytes + length);
  mWake->signal();
  return true;
}

void MidiInputQueue::drain(const MidiInputHandler& handler, std::vector<uint8_t>& scratch) {
  while (true) {
    const FifoIndex::Regions header = mFifo.prepareToRead(kHeaderBytes);
    if (header.total() < kHeaderBytes) return;
    RecordHeader h{};
    read(header.start1, &h.timestampUs, sizeof h.timestampUs);
    read((header.start1 + 8) % kCapacityBytes, &h.size, sizeof h.size);
    // The producer publishes a record whole, header and bytes together.
    scratch.resize(h.size);
    read((header.start1 + kHeaderBytes) % kCapacityBytes, scratch.data(), static_cast<int32_t>(h.size));
    // The bytes are in scratch by now, so the room goes back to the producer before the handler
    // runs, however long that takes.
    mFifo.finishedRead(kHeaderBytes + static_cast<int32_t>(h.size));
    handle_midi_input(handler, mPortId, mDisplayName, h.timestampUs, scratch.data(), scratch.size());
  }
}

MidiInputPump::MidiInputPump(std::shared_ptr<const MidiInputHandler> handler)
    : mHandler(std::move(handler)), mWake(std::make_shared<platform::WakeSignal>()) {
  if (const platform::ThreadStart started = platform::startThread(mThread, "ov-midi-in", [this] { run(); }); !started)
    throw std::runtime_error("no thread for MIDI input: " + started.reason());
}

MidiInputPump::~MidiInputPump() {
  mStop.store(true);
  // Signalled after the flag is set: a thread woken earlier would see false and wait again, and
  // the join would hang.
  mWake->signal();
  if (mThread.joinable()) mThread.join();
}

std::shared_ptr<MidiInputQueue> MidiInputPump::attach(std::string portId, std::string displayName) {
  auto queue = std::make_shared<MidiInputQueue>(std::move(portId), std::move(displayName), mWake);
  std::lock_guard<std::mutex> lock(mMutex);
  mQueues.push_back(queue);
  mGeneration.fetch_add(1);
  return queue;
}

void MidiInputPump::detach(const std::shared_ptr<MidiInputQueue>& queue) {
  std::lock_guard<std::mutex> lock(mMutex);
  std::erase(mQueues, queue);
  mGeneration.fetch_add(1);
}

void MidiInputPump::run() {
  // The pump's own copy of the list, taken again only when it changed: the
  // handler's callbacks run without the pump's lock.
  std::vector<std::shared_ptr<MidiInputQueue>> queues;
  // No real generation starts here, so the first wake takes the list even if nothing was attached.
  uint64_t seen = ~uint64_t{0};
  std::vector<uint8_t> scratch;
  while (true) {
    mWake->wait();
    if (mStop.load()) return;
    if (const uint64_t now = mGeneration.load(); now != seen) {
      std::lock_guard<std::mutex> lock(mMutex);
      queues = mQueues;
      // Read again under the lock, so it belongs to the list just copied, even if an attach came
      // in after the first load.
      seen = mGeneration.load();
    }
    for (const auto& queue : queues) queue->drain(*mHandler, scratch);
  }
}

}  // namespace orvane::midi
