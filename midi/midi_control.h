// MidiControl: the engine's side of the MIDI bridge (control_bridge.h).
//
// It owns the MIDI service while started. Every control message under
// "/midi/" reaches handleOsc on the gateway thread: the subscription commands
// are answered by the bridge, "/midi/clock/beat" becomes the 24 ticks of one
// beat in the MidiClockGenerator, and every other command goes to the
// service unchanged. What the service sends comes back through deliver
// (replies to the client of the latest "/midi/" message, all else to every
// MIDI subscriber, port lists also logged as "[midi] ports: ..."); clock
// bytes and transport messages from inputs go into the clock's MIDI
// timelines, and every change of the clock's timeline list goes to the clock
// subscribers as "/clock/timelines".
//
//   MidiControl midi;
//   MidiClockGenerator::instance().clear();
//   midi.init(&egress, &clock);             // boot; may throw (see MidiService)
//   midi.handleOsc(call, packet, size);     // gateway thread
//   midi.shutdown();                        // after the gateway stopped
//
// Threads: the service calls back from the gateway (replies), from MIDI
// input threads and from its hot-plug thread at once; those paths read the
// egress and clock pointers, which are therefore atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/control_bridge.h"
#include "midi/src/midi_service.h"

namespace orvane {

class SuperClock;

class MidiControl : public ControlBridge {
 public:
  MidiControl();
  ~MidiControl() override { shutdown(); }

  // Stores the pointers (not owned; either may be none), registers the
  // timelines callback with the clock and starts the service unless it runs.
  void init(OscEgress* egress, SuperClock* clock);
  // Stops the service and drops the timelines callback (it refers to this
  // object); nothing when not started.
  void shutdown();
  [[nodiscard]] bool running() const { return mService != nullptr; }

  void onTimelinesChanged();

  // "[midi] ports: in=[a, b] out=[]\n" for a "/midi/ports" message that
  // parses; none for anything else.
  static std::optional<std::string> portsLogLine(const uint8_t* packet, uint32_t size);
  static void logPorts(const uint8_t* packet, uint32_t size);

 private:
  void onSubscribed() override;
  void onCommand(std::string_view address, const uint8_t* packet, uint32_t size) override;
  void onBroadcast(std::span<const uint8_t> bytes) override;

  // "/midi/clock/beat" with a clock: queued here, true. Otherwise false.
  bool handleClockBeat(std::string_view address, const uint8_t* packet, uint32_t size);
  // A clock byte or a transport message from an input port.
  void onClockTick(std::string_view portId, std::string_view displayName, uint64_t timestampUs);
  void onTransport(std::string_view portId, std::string_view displayName, midi::MidiTransportKind kind, double beat);

  // The way from the service's callbacks to this object, closed by
  // shutdown: a close of the service that the shutdown leaves to finish on
  // its own (a JACK server that does not answer) may still call back, and
  // then reaches nothing the program's exit frees.
  struct ServiceOutlet {
    std::shared_mutex mutex;  // shared by each callback, exclusive to close
    MidiControl* owner = nullptr;
  };
  // Calls fn(owner) while the way is open; nothing once closed.
  template <class Fn>
  static void throughOutlet(ServiceOutlet& outlet, Fn&& fn) {
    const std::shared_lock<std::shared_mutex> calling(outlet.mutex);
    if (outlet.owner) fn(*outlet.owner);
  }

  std::unique_ptr<midi::MidiService> mService;
  std::shared_ptr<ServiceOutlet> mOutlet;
  std::atomic<SuperClock*> mClock{nullptr};
};

}  // namespace orvane
