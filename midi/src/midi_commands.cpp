#include "midi/src/midi_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "midi/src/midi_args.h"
#include "midi/src/midi_message.h"
#include "osc/src/osc/control_command_row.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane::midi {

namespace {

// What a "/midi/" command's handler is given: where messages go, the ports
// and their changes, the clock inputs ignored and the command's arguments.
struct Context {
  const MidiOutlet& outlet;
  const std::shared_ptr<MidiDevices>& shared;
  PortChanges& changes;
  ClockIgnoreSet& ignored;
  ControlArgs& args;
  uint32_t requester;
};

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

// On the port-change thread: the port lists go out once it is done. Only a
// port's last request counts (port_changes.h); a send to an output whose
// enable waits waits behind it (awaited_outputs.h). An enable of an id that
// names no port when its turn comes (a typo, JACK's "client:port" form), or
// of a port that does not open, is answered "/fail" with why: nothing opens.
void enable(const MidiOutlet& outlet, const std::shared_ptr<MidiDevices>& devices, PortChanges& changes,
            MidiDirection direction, ControlArgs& args, uint32_t requester) {
  const auto port = args.text();
  const auto flag = args.int32();
  if (!port || !flag) return;
  const bool on = *flag != 0;
  const bool output = direction == MidiDirection::Output;
  std::optional<uint64_t> ticket;
  if (output && on) ticket = devices->output_enable_asked(*port);
  if (output && !on) devices->output_disable_asked(*port);
  const bool posted = changes.post(
      (output ? "out:" : "in:") + *port, [outlet, devices, direction, port = *port, on, ticket, requester] {
        const auto held = devices->hold_changes();
        std::string why;
        if (port == "*") {
          devices->set_all_ports_enabled(direction, on);
        } else if (!on) {
          direction == MidiDirection::Input ? devices->close_input_port(port) : devices->close_output_port(port);
        } else {
          why = direction == MidiDirection::Input ? devices->open_input_port(port) : devices->open_output_port(port);
        }
        if (ticket) devices->output_enable_done(port, *ticket);
        if (!why.empty()) {
          const std::vector<osc_codec::OscArg> args{
              osc_codec::OscArg::string(direction == MidiDirection::Output ? "/midi/out/enable" : "/midi/in/enable"),
              osc_codec::OscArg::string(why)};
          outlet.answer(requester, osc_codec::osc_encode_message("/fail", args));
        }
        broadcast_ports(outlet, *devices);
      });
  if (!posted && ticket) devices->output_enable_done(*port, *ticket);
}

// A channel or system message to the port: its kind and how many numbers
// after the channel it reads (0, 1 or 2); system messages read no channel.
// A missing or ill-typed argument drops it.
template <MidiKind kKind, int kDataArgs, bool kChannel>
void sendKind(Context& c) {
  const auto port = c.args.text();
  if (!port) return;
  MidiMessage m;
  m.kind = kKind;
  if constexpr (kChannel) {
    const auto channel = read_channel(c.args);
    if (!channel) return;
    m.channel = static_cast<uint8_t>(*channel);
    for (int i = 0; i < kDataArgs; ++i) {
      const auto v = c.args.int32();
      if (!v) return;
      if (kKind == MidiKind::PitchBend) {
        m.value = static_cast<uint16_t>(std::clamp(*v, 0, 16383));
      } else {
        (i == 0 ? m.data1 : m.data2) = static_cast<uint8_t>(*v);
      }
    }
  }
  sendMessage(*c.shared, *port, m);
}

void sendBytes(MidiDevices& devices, const std::string& port, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(devices.mutex());
  devices.send_to_outputs(port, bytes);
}

void sendRaw(Context& c) {
  if (const auto port = c.args.text()) sendBytes(*c.shared, *port, read_bytes(c.args));
}

void clockTick(Context& c) {
  if (const auto port = c.args.text()) sendBytes(*c.shared, *port, {0xF8});
}

void clockSync(Context& c) {
  const auto port = c.args.text();
  const auto flag = c.args.int32();
  if (!port || !flag) return;
  *flag != 0 ? c.ignored.erase(*port) : c.ignored.insert(*port);
}

void inEnable(Context& c) { enable(c.outlet, c.shared, c.changes, MidiDirection::Input, c.args, c.requester); }

void outEnable(Context& c) { enable(c.outlet, c.shared, c.changes, MidiDirection::Output, c.args, c.requester); }

void portsGet(Context& c) { send_ports_reply(c.outlet, *c.shared); }

void refresh(Context& c) {
  const MidiOutlet& outlet = c.outlet;
  const std::shared_ptr<MidiDevices>& shared = c.shared;
  (void)c.changes.post("", [outlet, shared] {
    const auto held = shared->hold_changes();
    shared->rescan_ports();
    broadcast_ports(outlet, *shared);
  });
}

// "/midi/clock/beat" and the subscriptions are served by the engine's side
// of the bridge (midi/midi_control.cpp) before the service sees a message.
void servedByTheBridge(Context&) {}

// One row per command: its address, the arguments it reads (any kind that
// converts), the replies it may send with their layouts (each encoded to
// its size) and the example COMMANDS.md gives; then its handler.
constexpr ArgRule kAny = ArgRule::AnyNumber;
constexpr char kPorts[] = R"("/midi/ports" ,i(si)...i(si)...)";
constexpr char kEnabled[] = R"("/midi/ports" ,i(si)...i(si)...; "/fail" ,ss)";
constexpr ControlCommandRow<void (*)(Context&)> kCommands[] = {
    {{"/midi/ports/list", {"", kAny}, R"("/midi/ports.reply" ,i(si)...i(si)...)", 0, "/midi/ports/list"}, portsGet},
    {{"/midi/ports/get", {"", kAny}, R"("/midi/ports.reply" ,i(si)...i(si)...)", 0, ""}, portsGet},
    {{"/midi/refresh", {"", kAny}, kPorts, 0, ""}, refresh},
    {{"/midi/in/enable", {"si", kAny}, kEnabled, 0, ""}, inEnable},
    {{"/midi/out/enable", {"si", kAny}, kEnabled, 0, ""}, outEnable},
    {{"/midi/out/note_on", {"siii", kAny}, "", 0, ""}, sendKind<MidiKind::NoteOn, 2, true>},
    {{"/midi/out/note_off", {"siii", kAny}, "", 0, ""}, sendKind<MidiKind::NoteOff, 2, true>},
    {{"/midi/out/poly_pressure", {"siii", kAny}, "", 0, ""}, sendKind<MidiKind::PolyPressure, 2, true>},
    {{"/midi/out/control_change", {"siii", kAny}, "", 0, ""}, sendKind<MidiKind::ControlChange, 2, true>},
    {{"/midi/out/program_change", {"sii", kAny}, "", 0, ""}, sendKind<MidiKind::ProgramChange, 1, true>},
    {{"/midi/out/channel_pressure", {"sii", kAny}, "", 0, ""}, sendKind<MidiKind::ChannelPressure, 1, true>},
    {{"/midi/out/pitch_bend", {"sii", kAny}, "", 0, ""}, sendKind<MidiKind::PitchBend, 1, true>},
    {{"/midi/out/clock", {"s", kAny}, "", 0, ""}, sendKind<MidiKind::Clock, 0, false>},
    {{"/midi/out/start", {"s", kAny}, "", 0, ""}, sendKind<MidiKind::Start, 0, false>},
    {{"/midi/out/continue", {"s", kAny}, "", 0, ""}, sendKind<MidiKind::Continue, 0, false>},
    {{"/midi/out/stop", {"s", kAny}, "", 0, ""}, sendKind<MidiKind::Stop, 0, false>},
    {{"/midi/out/raw", {"s", kAny}, "", 0, ""}, sendRaw},
    {{"/midi/out/sysex", {"s", kAny}, "", 0, ""}, sendRaw},
    {{"/midi/clock/tick", {"s", kAny}, "", 0, ""}, clockTick},
    {{"/midi/clock/beat", {"[s]", kAny}, "", 0, ""}, servedByTheBridge},
    {{"/midi/clock/sync", {"si", kAny}, "", 0, ""}, clockSync},
    {{"/midi/notify/subscribe",
      {"[i]", kAny, 0, true},
      R"("/midi/ports.reply" ,i(si)...i(si)...; "/midi/notify/subscribe.reply" ,i; "/midi/in/note_on" )"
      R"("/midi/in/note_off" "/midi/in/poly_pressure" "/midi/in/control_change" ,siii; "/midi/in/program_change" )"
      R"("/midi/in/channel_pressure" "/midi/in/pitch_bend" ,sii; "/midi/in/time_code" "/midi/in/song_position" )"
      R"("/midi/in/song_select" ,si; "/midi/in/sysex" ,sb; "/midi/in/tune_request" "/midi/in/start" )"
      R"("/midi/in/continue" "/midi/in/stop" "/midi/in/active_sensing" "/midi/in/reset" ,s)",
      0,
      ""},
     servedByTheBridge},
    {{"/midi/notify/unsubscribe", {"", kAny}, "", 0, ""}, servedByTheBridge},
};

}  // namespace

void run_midi_command(const MidiOutlet& outlet, const std::shared_ptr<MidiDevices>& shared, PortChanges& changes,
                      ClockIgnoreSet& ignored, const osc_codec::DecodedOscMessage& message, uint32_t requester) {
  const auto* row = findControlCommand(kCommands, message.address);
  // Anything else is not a command.
  if (row == nullptr) return;
  ControlArgs args(message.args, row->facts.arguments.rule);
  Context c{outlet, shared, changes, ignored, args, requester};
  row->run(c);
}

std::vector<ControlCommandFacts> midi_commands() { return controlCommandFacts(kCommands); }

}  // namespace orvane::midi
