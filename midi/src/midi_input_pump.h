// MIDI input leaves the port layer's thread at once. On JACK that thread is
// the server's real-time process thread: allocating there, or waiting for a
// lock, can make the whole JACK graph miss its period. So every open input
// gets a queue of its own (its port is the one producer), a message is
// copied in without a lock or an allocation, and the thread "ov-midi-in"
// turns the messages into OSC and clock callbacks (handle_midi_input).
//
//   MidiInputPump pump(handler);
//   auto queue = pump.attach("t_keys", "t:Keys");
//   ports->openInput(name, own, [queue](uint64_t us, const uint8_t* b, size_t n) { queue->push(us, b, n); });
//   ...
//   pump.detach(queue);  // after the port has closed
//
// A message that does not fit into its queue (the pump far behind, or a
// system exclusive message longer than the queue) is dropped and counted.
// Messages of one input keep their order; inputs are drained in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/src/midi_input.h"
#include "platform/fifo_index.h"
#include "platform/wake_signal.h"

namespace orvane::midi {

class MidiInputQueue {
 public:
  // Bytes of queued messages (each with a 12-byte header) per input.
  static constexpr int32_t kCapacityBytes = 64 * 1024;

  MidiInputQueue(std::string portId, std::string displayName, std::shared_ptr<platform::WakeSignal> wake);

  // Producer (the port's thread): copies one message in and wakes the pump.
  // Takes no lock and allocates nothing. False when it did not fit: dropped.
  bool push(uint64_t timestampUs, const uint8_t* bytes, size_t size) noexcept;

  // Consumer (the pump): hands every queued message to the handler, in order.
  void drain(const MidiInputHandler& handler, std::vector<uint8_t>& scratch);

  [[nodiscard]] uint64_t dropped() const { return mDropped.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::string& portId() const { return mPortId; }

 private:
  void write(int32_t at, const void* from, int32_t n) noexcept;
  void read(int32_t at, void* to, int32_t n) const noexcept;

  const std::string mPortId;
  const std::string mDisplayName;
  std::shared_ptr<platform::WakeSignal> mWake;
  std::unique_ptr<uint8_t[]> mBytes;
  FifoIndex mFifo{kCapacityBytes};
  std::atomic<uint64_t> mDropped{0};
};

class MidiInputPump {
 public:
  // Starts "ov-midi-in"; throws std::runtime_error with the reason when the
  // system makes no thread for it.
  explicit MidiInputPump(std::shared_ptr<const MidiInputHandler> handler);
  // Stops the thread; messages still queued are not delivered.
  ~MidiInputPump();
  MidiInputPump(const MidiInputPump&) = delete;
  MidiInputPump& operator=(const MidiInputPump&) = delete;

  // A new queue for one input, drained from now on.
  [[nodiscard]] std::shared_ptr<MidiInputQueue> attach(std::string portId, std::string displayName);
  // No longer drained; the port that filled it must be closed already (or
  // be kept with the queue it holds).
  void detach(const std::shared_ptr<MidiInputQueue>& queue);

 private:
  void run();

  std::shared_ptr<const MidiInputHandler> mHandler;
  std::shared_ptr<platform::WakeSignal> mWake;
  std::mutex mMutex;  // guards mQueues; never taken by a producer
  std::vector<std::shared_ptr<MidiInputQueue>> mQueues;
  std::atomic<uint64_t> mGeneration{0};  // changes with mQueues
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

}  // namespace orvane::midi
