/*
 * Converts between MidiMessage and MIDI bytes, one message at a time and without state between
 * calls. Both directions keep channels 1 to 16 in the struct and 0 to 15 in the status byte, and
 * split 14-bit values into two 7-bit bytes, low byte first.
 */
#include "midi/src/midi_message.h"

namespace orvane::midi {

namespace {

// Channel 1 gives 0 and 16 gives 15; 0 also ends at 15, so a channel meant as "every" must be
// expanded earlier.
uint8_t statusNibble(uint8_t channel) { return channel >= 1 && channel <= 16 ? channel - 1 : 15; }

}  // namespace

std::vector<uint8_t> encode_midi_message(const MidiMessage& m) {
  const uint8_t c = statusNibble(m.channel);
  const uint8_t d1 = m.data1 & 0x7F;
  const uint8_t d2 = m.data2 & 0x7F;
  switch (m.kind) {
    case MidiKind::NoteOff: return {static_cast<uint8_t>(0x80 + c), d1, d2};
    case MidiKind::NoteOn: return {static_cast<uint8_t>(0x90 + c), d1, d2};
    case MidiKind::PolyPressure: return {static_cast<uint8_t>(0xA0 + c), d1, d2};
    case MidiKind::ControlChange: return {static_cast<uint8_t>(0xB0 + c), d1, d2};
    case MidiKind::ProgramChange: return {static_cast<uint8_t>(0xC0 + c), d1};
    case MidiKind::ChannelPressure: return {static_cast<uint8_t>(0xD0 + c), d1};
    case MidiKind::PitchBend:
      // The centre, 8192, goes out as 0x00 then 0x40.
      return {static_cast<uint8_t>(0xE0 + c), static_cast<uint8_t>(m.value & 0x7F),
              static_cast<uint8_t>((m.value >> 7) & 0x7F)};
    case MidiKind::Clock: return {0xF8};
    case MidiKind::Start: return {0xFA};
    case MidiKind::Continue: return {0xFB};
    case MidiKind::Stop: return {0xFC};
    default: return {};
  }
}

std::optional<MidiMessage> parse_midi_message(const uint8_t* b, size_t n) {
  if (!b || n == 0 || b[0] < 0x80) return std::nullopt;
  MidiMessage m;
  const uint8_t status = b[0];
  if (status < 0xF0) {
    static constexpr MidiKind kKinds[] = {MidiKind::NoteOff,       MidiKind::NoteOn,        MidiKind::PolyPressure,
                                          MidiKind::ControlChange, MidiKind::ProgramChange, MidiKind::ChannelPressure,
                                          MidiKind::PitchBend};
    // The high nibble runs from 8 to 14 here, which the table maps in order: 0x93 gives index 1,
    // NoteOn, and channel 4.
    m.kind = kKinds[(status >> 4) - 8];
    m.channel = static_cast<uint8_t>((status & 0x0F) + 1);
    const bool twoBytes = m.kind == MidiKind::ProgramChange || m.kind == MidiKind::ChannelPressure;
    // Checked before any data byte is read, as the buffer may end after the status.
    if (n < (twoBytes ? 2u : 3u)) return std::nullopt;
    m.data1 = b[1] & 0x7F;
    if (!twoBytes) m.data2 = b[2] & 0x7F;
    if (m.kind == MidiKind::PitchBend) {
      m.value = static_cast<uint16_t>(m.data1 + 128 * m.data2);
      // Cleared so that the bend is held in value alone: bytes 0x00 and 0x40 leave value 8192 and
      // both data fields 0.
      m.data1 = m.data2 = 0;
    }
    // Must follow the reading of data2. The note number stays in data1, so the release names its
    // key.
    if (m.kind == MidiKind::NoteOn && m.data2 == 0) m.kind = MidiKind::NoteOff;
    return m;
  }
  switch (status) {
    case 0xF0:
      m.kind = MidiKind::SysEx;
      // Takes the whole buffer, including the leading 0xF0 and whatever follows the message in it.
      m.sysex.assign(b, b + n);
      return m;
    case 0xF1:
    case 0xF3:
      if (n < 2) return std::nullopt;
      m.kind = status == 0xF1 ? MidiKind::TimeCode : MidiKind::SongSelect;
      m.data1 = b[1] & 0x7F;
      return m;
    case 0xF2:
      if (n < 3) return std::nullopt;
      m.kind = MidiKind::SongPosition;
      // Low byte first, as with pitch bend: 0x10 and 0x01 give 16 + 128 = 144.
      m.value = static_cast<uint16_t>((b[1] & 0x7F) + 128 * (b[2] & 0x7F));
      return m;
    case 0xF6: m.kind = MidiKind::TuneRequest; return m;
    case 0xF8: m.kind = MidiKind::Clock; return m;
    case 0xFA: m.kind = MidiKind::Start; return m;
    case 0xFB: m.kind = MidiKind::Continue; return m;
    case 0xFC: m.kind = MidiKind::Stop; return m;
    case 0xFE: m.kind = MidiKind::ActiveSensing; return m;
    case 0xFF: m.kind = MidiKind::Reset; return m;
    default: return std::nullopt;
  }
}

}  // namespace orvane::midi
