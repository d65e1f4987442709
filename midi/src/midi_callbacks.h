// The three callbacks through which the MIDI service reaches its owner, and
// the kinds they carry. Strings and bytes live only during the call. Any of
// them may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::midi {

enum class MidiPacketKind : uint32_t {
  Broadcast = 0,  // for every MIDI subscriber
  Reply = 1,      // for the client whose request caused it
};

enum class MidiTransportKind : int32_t {
  Start = 0,         // beat 0
  Continue = 1,      // beat -1: no position
  Stop = 2,          // beat -1
  SongPosition = 3,  // beat = sixteenths x 0.25
};

// One complete OSC message the service made.
using MidiPacketCallback = std::function<void(MidiPacketKind kind, std::span<const uint8_t> bytes)>;
// One complete OSC message for the client that sent the command with that
// requester number (MidiService::handleOsc), whenever it is made.
using MidiReplyCallback = std::function<void(uint32_t requester, std::span<const uint8_t> bytes)>;
// A timing clock byte from an input.
using MidiClockTickCallback =
    std::function<void(std::string_view portId, std::string_view displayName, uint64_t timestampUs)>;
// A transport message (start, continue, stop, song position) from an input.
using MidiTransportCallback =
    std::function<void(std::string_view portId, std::string_view displayName, MidiTransportKind kind, double beat)>;

// What the owner gives the service; any of them may be empty.
struct MidiCallbacks {
  MidiPacketCallback packet;
  MidiReplyCallback reply;
  MidiClockTickCallback tick;
  MidiTransportCallback transport;
};

// Where the service's OSC messages go.
struct MidiOutlet {
  MidiPacketCallback packet;
  MidiReplyCallback reply;

  void emit(MidiPacketKind kind, const std::vector<uint8_t>& bytes) const {
    if (packet) packet(kind, bytes);
  }
  // For the sender of a command answered later, from another thread.
  void answer(uint32_t requester, const std::vector<uint8_t>& bytes) const {
    if (reply) reply(requester, bytes);
  }
};

}  // namespace orvane::midi
