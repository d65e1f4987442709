// One MIDI message as the bridge handles it, in MIDI status order, with the
// encoder of the output side and the parser of the input side.
//
// Channels count from 1 as users do (1..16). On output, channel 0 means
// every channel and is expanded before encoding; a channel above 16 encodes
// as status nibble 15. Every data byte is masked to 7 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::midi {

enum class MidiKind : uint8_t {
  NoteOff,
  NoteOn,
  PolyPressure,
  ControlChange,
  ProgramChange,
  ChannelPressure,
  PitchBend,
  SysEx,
  TimeCode,
  SongPosition,
  SongSelect,
  TuneRequest,
  Clock,
  Start,
  Continue,
  Stop,
  ActiveSensing,
  Reset,
};

struct MidiMessage {
  MidiKind kind = MidiKind::Clock;
  uint8_t channel = 0;
  uint8_t data1 = 0;           // note, controller, program, pressure, data byte
  uint8_t data2 = 0;           // velocity, pressure, value
  uint16_t value = 0;          // pitch bend, song position (14 bits)
  std::vector<uint8_t> sysex;  // the whole message from 0xF0

  bool operator==(const MidiMessage&) const = default;
};

// Whether the kind is one of the seven channel messages (NoteOff..PitchBend).
[[nodiscard]] constexpr bool isChannelKind(MidiKind kind) { return kind <= MidiKind::PitchBend; }

// The bytes of a message the output side writes; empty for the kinds that
// only arrive (system exclusive, time code, song position and select, tune
// request, active sensing, reset).
[[nodiscard]] std::vector<uint8_t> encode_midi_message(const MidiMessage& message);

// The first message of an input buffer; none for an empty buffer, a data
// byte first (there is no running status), a message too short for its
// kind, and 0xF4, 0xF5, 0xF7, 0xF9, 0xFD. A NoteOn with velocity 0 is a
// NoteOff.
[[nodiscard]] std::optional<MidiMessage> parse_midi_message(const uint8_t* bytes, size_t size);

}  // namespace orvane::midi
