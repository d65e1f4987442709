// MidiControl: the engine's side of the MIDI bridge.
//
// It starts and stops the MIDI service and keeps its handle. Every control
// message under "/midi/" reaches handleOsc on the gateway thread: the
// subscription commands are answered here, "/midi/clock/beat" becomes the 24
// ticks of one beat in the MidiClockGenerator, and every other command goes
// to the service unchanged. What the service sends comes back through
// onPacket (replies to the client of the latest "/midi/" message, all else
// to every MIDI subscriber, port lists also logged as "[midi] ports: ...");
// clock bytes and transport messages from inputs go into the clock's MIDI
// timelines, and every change of the clock's timeline list goes to the clock
// subscribers as "/clock/timelines".
//
//   MidiControl midi;
//   MidiClockGenerator::instance().clear();
//   midi.init(&egress, &clock);             // boot; may throw (see midi_start)
//   midi.handleOsc(call, packet, size);     // gateway thread
//   midi.shutdown();                        // after the gateway stopped
//
// Threads: the service calls back from the gateway (replies), from MIDI
// input threads and from its hot-plug thread at once; those paths read the
// egress and clock pointers, which are therefore atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "midi/src/midi_service.h"

namespace orvane {

class SuperClock;

class MidiControl {
 public:
  MidiControl() = default;
  ~MidiControl() { shutdown(); }
  MidiControl(const MidiControl&) = delete;
  MidiControl& operator=(const MidiControl&) = delete;

  // Stores the pointers (not owned; either may be none), registers the
  // timelines callback with the clock and starts the service unless it runs.
  void init(OscEgress* egress, SuperClock* clock);
  // False only when the address does not begin with "/midi/" (or the packet
  // is under 8 bytes); nothing is done then.
  bool handleOsc(const DrainCallCtx& call, const uint8_t* packet, uint32_t size);
  // Stops the service and drops the timelines callback (it refers to this
  // object); nothing when not started.
  void shutdown();
  [[nodiscard]] bool running() const { return mHandle != nullptr; }

  // The service's callbacks (context: the MidiControl).
  static void onPacket(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length);
  static void onClockTick(void* context, const char* portId, uint32_t idLength, const char* displayName,
                          uint32_t nameLength, uint64_t timestampUs);
  static void onTransport(void* context, const char* portId, uint32_t idLength, const char* displayName,
                          uint32_t nameLength, int32_t kind, double beat);
  void onTimelinesChanged();

  // "[midi] ports: in=[a, b] out=[]\n" for a "/midi/ports" message that
  // parses; none for anything else.
  static std::optional<std::string> portsLogLine(const uint8_t* packet, uint32_t size);
  static void logPorts(const uint8_t* packet, uint32_t size);

 private:
  // "/midi/clock/beat" with a clock: queued here, true. Otherwise false.
  bool handleClockBeat(const uint8_t* packet, uint32_t size);

  midi::MidiBridge* mHandle = nullptr;
  std::atomic<OscEgress*> mEgress{nullptr};
  std::atomic<SuperClock*> mClock{nullptr};
  std::atomic<uint32_t> mLastRequester{0};
};

}  // namespace orvane
