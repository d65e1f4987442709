// MIDI input turned into OSC: every open input hands each message to
// handle_midi_input on the port layer's thread. Channel and system messages
// become "/midi/in/..." broadcasts with the port id first; timing clock
// bytes and transport messages also feed the engine's clock through the
// tick and transport callbacks, unless their port is in the ClockIgnoreSet.
// No devices lock is taken here, so incoming MIDI never waits for a command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "midi/src/midi_callbacks.h"

namespace orvane::midi {

// The ports whose clock and transport the engine is not to follow
// ("/midi/clock/sync" <port> 0), compared byte for byte.
class ClockIgnoreSet {
 public:
  void insert(const std::string& port);
  void erase(const std::string& port);
  // Skips the lock while the set is empty (the usual case): a clock byte
  // then costs nothing but the callback.
  [[nodiscard]] bool contains(std::string_view port) const;

 private:
  mutable std::mutex mMutex;
  std::set<std::string, std::less<>> mPorts;
  std::atomic<size_t> mCount{0};
};

struct MidiInputHandler {
  MidiOutlet outlet;
  MidiClockTickCallback tick;
  MidiTransportCallback transport;
  std::shared_ptr<ClockIgnoreSet> ignored;
};

void handle_midi_input(const MidiInputHandler& handler, const std::string& portId, const std::string& displayName,
                       uint64_t timestampUs, const uint8_t* bytes, size_t size);

}  // namespace orvane::midi
