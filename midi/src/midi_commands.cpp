#include "midi/src/midi_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "midi/src/midi_args.h"
#include "midi/src/midi_message.h"

namespace orvane::midi {

namespace {

using osc_codec::OscKind;

// A channel or system message: its kind and how many arguments after the
// channel it reads (0, 1 or 2); system messages read no channel.
struct MessageCommand {
  std::string_view address;
  MidiKind kind;
  int dataArgs;
  bool channel;
};

constexpr MessageCommand kMessageCommands[] = {
    {"/midi/out/note_on", MidiKind::NoteOn, 2, true},
    {"/midi/out/note_off", MidiKind::NoteOff, 2, true},
    {"/midi/out/poly_pressure", MidiKind::PolyPressure, 2, true},
    {"/midi/out/control_change", MidiKind::ControlChange, 2, true},
    {"/midi/out/program_change", MidiKind::ProgramChange, 1, true},
    {"/midi/out/channel_pressure", MidiKind::ChannelPressure, 1, true},
    {"/midi/out/pitch_bend", MidiKind::PitchBend, 1, true},
    {"/midi/out/clock", MidiKind::Clock, 0, false},
    {"/midi/out/start", MidiKind::Start, 0, false},
    {"/midi/out/continue", MidiKind::Continue, 0, false},
    {"/midi/out/stop", MidiKind::Stop, 0, false},
};

// Builds the message from (port, channel, data...); none drops the command.
std::optional<MidiMessage> messageOf(const MessageCommand& c, Args args) {
  MidiMessage m;
  m.kind = c.kind;
  if (!c.channel) return m;
  const auto channel = arg_channel(args);
  if (!channel) return std::nullopt;
  m.channel = static_cast<uint8_t>(*channel);
  for (int i = 0; i < c.dataArgs; ++i) {
    const auto v = arg_int(args, static_cast<size_t>(2 + i));
    if (!v) return std::nullopt;
    if (c.kind == MidiKind::PitchBend) {
      m.value = static_cast<uint16_t>(std::clamp(*v, 0, 16383));
    } else {
      (i == 0 ? m.data1 : m.data2) = static_cast<uint8_t>(*v);
    }
  }
  return m;
}

void sendMessage(MidiDevices& devices, const std::string& port, MidiMessage m) {
  std::lock_guard<std::mutex> lock(devices.mutex());
  if (isChannelKind(m.kind) && m.channel == 0) {
    for (uint8_t channel = 1; channel <= 16; ++channel) {
      m.channel = channel;
      devices.send_to_outputs(port, encode_midi_message(m));
    }
    return;
  }
  devices.send_to_outputs(port, encode_midi_message(m));
}

std::vector<uint8_t> rawBytes(Args args) {
  if (args.size() >= 2 && args[1].kind() == OscKind::Blob) return bytes_from_blob(args[1]);
  return bytes_from_int_args(args);
}

// On the port-change thread: the port lists go out once it is done. Only a
// port's last request counts (port_changes.h); a send to an output whose
// enable waits waits behind it (awaited_outputs.h).
void enable(const MidiOutlet& outlet, const std::shared_ptr<MidiDevices>& devices, PortChanges& changes,
            MidiDirection direction, Args args) {
  const auto port = first_arg_string(args);
  const auto flag = arg_int(args, 1);
  if (!port || !flag) return;
  const bool on = *flag != 0;
  const bool output = direction == MidiDirection::Output;
  std::optional<uint64_t> ticket;
  if (output && on) ticket = devices->output_enable_asked(*port);
  if (output && !on) devices->output_disable_asked(*port);
  const bool posted =
      changes.post((output ? "out:" : "in:") + *port, [outlet, devices, direction, port = *port, on, ticket] {
        const auto held = devices->hold_changes();
        if (port == "*") {
          devices->set_all_ports_enabled(direction, on);
        } else if (direction == MidiDirection::Input) {
          on ? devices->open_input_port(port) : devices->close_input_port(port);
        } else {
          on ? devices->open_output_port(port) : devices->close_output_port(port);
        }
        if (ticket) devices->output_enable_done(port, *ticket);
        broadcast_ports(outlet, *devices);
      });
  if (!posted && ticket) devices->output_enable_done(*port, *ticket);
}

}  // namespace

void run_midi_command(const MidiOutlet& outlet, const std::shared_ptr<MidiDevices>& shared, PortChanges& changes,
                      ClockIgnoreSet& ignored, const osc_codec::DecodedOscMessage& message) {
  MidiDevices& devices = *shared;
  const std::string_view address = message.address;
  const Args args = message.args;

  for (const MessageCommand& c : kMessageCommands) {
    if (address != c.address) continue;
    const auto port = first_arg_string(args);
    if (!port) return;
    if (const auto m = messageOf(c, args)) sendMessage(devices, *port, *m);
    return;
  }
  if (address == "/midi/out/raw" || address == "/midi/out/sysex" || address == "/midi/clock/tick") {
    const auto port = first_arg_string(args);
    if (!port) return;
    const std::vector<uint8_t> bytes = address == "/midi/clock/tick" ? std::vector<uint8_t>{0xF8} : rawBytes(args);
    std::lock_guard<std::mutex> lock(devices.mutex());
    devices.send_to_outputs(*port, bytes);
  } else if (address == "/midi/clock/sync") {
    const auto port = first_arg_string(args);
    const auto flag = arg_int(args, 1);
    if (!port || !flag) return;
    *flag != 0 ? ignored.erase(*port) : ignored.insert(*port);
  } else if (address == "/midi/in/enable") {
    enable(outlet, shared, changes, MidiDirection::Input, args);
  } else if (address == "/midi/out/enable") {
    enable(outlet, shared, changes, MidiDirection::Output, args);
  } else if (address == "/midi/ports/get" || address == "/midi/ports/list") {
    send_ports_reply(outlet, devices);
  } else if (address == "/midi/refresh") {
    (void)changes.post("", [outlet, shared] {
      const auto held = shared->hold_changes();
      shared->rescan_ports();
      broadcast_ports(outlet, *shared);
    });
  }
  // "/midi/notify/subscribe" and "/midi/notify/unsubscribe" belong to the
  // engine side; anything else is not a command.
}

}  // namespace orvane::midi
