// The MIDI service: constructing a MidiService builds the bridge (port
// registry filled by a first rescan, the hot-plug thread, the device
// watcher), handleOsc runs one "/midi/" command, onSubscribe sends the port
// lists to a new subscriber as a reply, and destruction ends it all. Every
// OSC message the service makes leaves through the packet callback; MIDI
// clock and transport from inputs reach the owner through the other two.
//
//   MidiService service({.packet = onPacket, .tick = onTick, .transport = onTransport}, "Orvane");
//   service.handleOsc(bytes);   // any thread, also at once
//
// Input messages are turned into OSC and clock callbacks on the service's
// thread "ov-midi-in", never on the port layer's (real-time) thread. Ports
// open and close on its thread "ov-midi-ports" (port_changes.h), so a JACK
// server that does not answer holds no caller of handleOsc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "midi/src/midi_callbacks.h"

namespace orvane::platform {
class MidiDeviceWatcher;
}  // namespace orvane::platform

namespace orvane::midi {

class ClockIgnoreSet;
class MidiDevices;
class HotplugChannel;
class PortChanges;

class MidiService {
 public:
  // Starts the service under the client name (see midiClientName). Throws
  // std::runtime_error("no thread for MIDI input: REASON"), ("no thread to
  // watch MIDI ports: REASON") or ("no thread to open MIDI ports: REASON")
  // when the system makes no thread for it;
  // nothing is left running then.
  MidiService(MidiCallbacks callbacks, std::string_view clientName);
  // Stops the watcher and the hot-plug thread and closes every port.
  ~MidiService();
  MidiService(const MidiService&) = delete;
  MidiService& operator=(const MidiService&) = delete;

  // One "/midi/" command packet; one that does not decode does nothing.
  // What is answered after the call (an enable's "/fail") goes to the
  // requester through the reply callback.
  void handleOsc(std::span<const uint8_t> bytes, uint32_t requester = 0);
  // The port lists as "/midi/ports.reply" through the packet callback.
  void onSubscribe();
  // Waits at most the limit until the port changes asked before (opens,
  // closes, rescans) have been made; false when one has not.
  bool portChangesDone(std::chrono::milliseconds limit);

 private:
  MidiOutlet mOutlet;
  std::shared_ptr<ClockIgnoreSet> mIgnored;
  std::shared_ptr<MidiDevices> mDevices;
  // The hot-plug thread and the channel its watcher posts into.
  std::shared_ptr<HotplugChannel> mChannel;
  std::shared_ptr<std::atomic<bool>> mStop;
  std::thread mHotplug;
  std::unique_ptr<platform::MidiDeviceWatcher> mWatcher;
  // Opens, closes and rescans that clients ask for, off their thread.
  std::unique_ptr<PortChanges> mChanges;
};

// The client name the service uses for a given one: invalid UTF-8 replaced,
// "Orvane" for an empty one.
[[nodiscard]] std::string midiClientName(std::string_view name);

}  // namespace orvane::midi
