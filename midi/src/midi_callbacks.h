// The three callbacks through which the MIDI service reaches its owner, and
// the kinds they carry. Strings come with their lengths, are not
// NUL-terminated and live only during the call. Any of them may be called
// from several threads at once.
#pragma once

#include <cstdint>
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

using MidiPacketCallback = void (*)(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length);
using MidiClockTickCallback = void (*)(void* context, const char* portId, uint32_t idLength, const char* displayName,
                                       uint32_t nameLength, uint64_t timestampUs);
using MidiTransportCallback = void (*)(void* context, const char* portId, uint32_t idLength, const char* displayName,
                                       uint32_t nameLength, int32_t kind, double beat);

// Where the service's OSC messages go.
struct MidiOutlet {
  MidiPacketCallback packet = nullptr;
  void* context = nullptr;

  void emit(MidiPacketKind kind, const std::vector<uint8_t>& bytes) const {
    if (packet) packet(context, static_cast<uint32_t>(kind), bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
};

}  // namespace orvane::midi
