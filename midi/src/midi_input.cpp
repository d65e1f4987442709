/*
 * Turns the bytes of one MIDI message into callbacks for the engine's clock and an OSC broadcast.
 * handle_midi_input parses the bytes, lets a clock byte end at the tick callback, passes transport
 * messages on, then wraps what oscOf returns in a packet. The ignore set is consulted for ticks
 * and transport alone, so an ignored port still broadcasts its messages.
 */
#include "midi/src/midi_input.h"

#include <optional>
#include <vector>

#include "midi/src/midi_message.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane::midi {

using osc_codec::OscArg;

void ClockIgnoreSet::insert(const std::string& port) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPorts.insert(port);
  // Stored under the lock and taken from size(), so the count stays right when the port was
  // already in the set.
  mCount.store(mPorts.size());
}

void ClockIgnoreSet::erase(const std::string& port) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (auto it = mPorts.find(port); it != mPorts.end()) mPorts.erase(it);
  mCount.store(mPorts.size());
}

bool ClockIgnoreSet::contains(std::string_view port) const {
  if (mCount.load() == 0) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  return mPorts.find(port) != mPorts.end();
}

namespace {

OscArg i32(int v) { return OscArg::int32(v); }

// Gives the address and the arguments that follow the port id, which the caller adds. Pitch bend
// and song position are read from value, since the parser leaves their data bytes at 0.
std::optional<std::pair<const char*, std::vector<OscArg>>> oscOf(const MidiMessage& m) {
  const int c = m.channel;
  switch (m.kind) {
    case MidiKind::NoteOff: return {{"/midi/in/note_off", {i32(c), i32(m.data1), i32(m.data2)}}};
    case MidiKind::NoteOn: return {{"/midi/in/note_on", {i32(c), i32(m.data1), i32(m.data2)}}};
    case MidiKind::PolyPressure: return {{"/midi/in/poly_pressure", {i32(c), i32(m.data1), i32(m.data2)}}};
    case MidiKind::ControlChange: return {{"/midi/in/control_change", {i32(c), i32(m.data1), i32(m.data2)}}};
    case MidiKind::ProgramChange: return {{"/midi/in/program_change", {i32(c), i32(m.data1)}}};
    case MidiKind::ChannelPressure: return {{"/midi/in/channel_pressure", {i32(c), i32(m.data1)}}};
    case MidiKind::PitchBend: return {{"/midi/in/pitch_bend", {i32(c), i32(m.value)}}};
    case MidiKind::SysEx: return {{"/midi/in/sysex", {OscArg::blob(m.sysex)}}};
    case MidiKind::TimeCode: return {{"/midi/in/time_code", {i32(m.data1)}}};
    case MidiKind::SongPosition: return {{"/midi/in/song_position", {i32(m.value)}}};
    case MidiKind::SongSelect: return {{"/midi/in/song_select", {i32(m.data1)}}};
    case MidiKind::TuneRequest: return {{"/midi/in/tune_request", {}}};
    case MidiKind::Start: return {{"/midi/in/start", {}}};
    case MidiKind::Continue: return {{"/midi/in/continue", {}}};
    case MidiKind::Stop: return {{"/midi/in/stop", {}}};
    case MidiKind::ActiveSensing: return {{"/midi/in/active_sensing", {}}};
    case MidiKind::Reset: return {{"/midi/in/reset", {}}};
    case MidiKind::Clock: break;
  }
  return std::nullopt;
}

// The second value is a position in quarter notes. Start means 0; Continue and Stop carry no
// position, which -1.0 marks.
std::optional<std::pair<MidiTransportKind, double>> transportOf(const MidiMessage& m) {
  switch (m.kind) {
    case MidiKind::Start: return {{MidiTransportKind::Start, 0.0}};
    case MidiKind::Continue: return {{MidiTransportKind::Continue, -1.0}};
    case MidiKind::Stop: return {{MidiTransportKind::Stop, -1.0}};
    // Song position counts sixteenth notes, so 16 becomes 4.0 and 6 becomes 1.5.
    case MidiKind::SongPosition: return {{MidiTransportKind::SongPosition, m.value * 0.25}};
    default: return std::nullopt;
  }
}

}  // namespace

void handle_midi_input(const MidiInputHandler& h, const std::string& portId, const std::string& displayName,
                       uint64_t timestampUs, const uint8_t* bytes, size_t size) {
  const std::optional<MidiMessage> m = parse_midi_message(bytes, size);
  if (!m) return;
  if (m->kind == MidiKind::Clock) {
    // A handler may lack the tick callback or the ignore set; without a set, no port is ignored.
    if (h.tick && !(h.ignored && h.ignored->contains(portId))) h.tick(portId, displayName, timestampUs);
    return;  // no OSC for the clock byte
  }
  // Runs before the broadcast goes out, and does not replace it: a Start reaches both the callback
  // and "/midi/in/start".
  if (const auto transport = transportOf(*m); transport && h.transport && !(h.ignored && h.ignored->contains(portId)))
    h.transport(portId, displayName, transport->first, transport->second);
  const auto osc = oscOf(*m);
  if (!osc) return;
  std::vector<OscArg> args;
  args.reserve(osc->second.size() + 1);
  args.push_back(OscArg::string(portId));
  for (const OscArg& a : osc->second) args.push_back(a);
  h.outlet.emit(MidiPacketKind::Broadcast, osc_codec::osc_encode_message(osc->first, args));
}

}  // namespace orvane::midi
