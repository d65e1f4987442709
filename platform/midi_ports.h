// The MIDI port layer: the system's MIDI inputs and outputs listed with
// their names, opened by their identity, read through a callback and written
// with raw bytes.
//
// The back end is chosen once, when the layer is made: the ALSA sequencer
// when it opens, else JACK (never started by us). Without a JACK server
// every list is empty and nothing opens; each list and open looks for one
// again, so a server started after the layer, or started again, is found
// by the next. Setting ORVANE_MIDI_API=jack skips ALSA (tests run on a
// private JACK server); ORVANE_MIDI_API=none runs without MIDI.
// A sequencer that is missing is not probed again later.
//
// A port's identity is its full name as the back end reports it, which no
// other port has at the same time. ALSA appends the client and port numbers
// ("Synth:Synth MIDI 1 20:0"), which tell two identical devices apart but
// change when a device is plugged in again: its display name leaves them out
// (alsaPortName), so two identical devices share a display name and are only
// ever opened by identity.
//
//   auto ports = platform::openMidiPorts("Orvane");  // midi_port_choice.h
//   for (const MidiPortInfo& port : *ports->list(platform::MidiDirection::Input)) ...
//   auto in = ports->openInput(port.identity, "orvane-midi-in", [](uint64_t us, const uint8_t* b, size_t n) { ... });
//
// Threads: list and open from any one thread at a time (the caller holds its
// own lock); input callbacks arrive on the back end's thread (JACK's process
// thread), so they must be short. Errors of the underlying library are
// caught here and reported as failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

enum class MidiDirection { Input, Output };
enum class MidiBackend { None, Alsa, Jack };

// ALSA's port name less its trailing " <client>:<port>" numbers; any other
// text unchanged.
[[nodiscard]] std::string alsaPortName(const std::string& name);

// A port as the back end lists it now: the name to show, and the identity
// that opens it.
struct MidiPortInfo {
  std::string name;
  std::string identity;
  bool operator==(const MidiPortInfo&) const = default;
};

// The ports of a table of the back end's full names, in the table's order.
[[nodiscard]] std::vector<MidiPortInfo> midiPortInfos(MidiBackend backend, const std::vector<std::string>& fullNames);

// Where the port of that identity stands in a table of full names; none when
// it is gone. Never matched by display name: that may be shared.
[[nodiscard]] std::optional<unsigned> midiPortIndex(const std::vector<std::string>& fullNames,
                                                    const std::string& identity);

// Every message of an open input: a time stamp in microseconds (steady
// clock, midiTimestampNow) and the bytes of one complete message.
using MidiInputCallback = std::function<void(uint64_t timestampUs, const uint8_t* bytes, size_t size)>;

// Messages an open output took in send() and refused later (a back end that
// hands them to a thread of its own, and finds the port stalled, or still
// holds them when the output closes), with their count; called on that
// thread or the one closing the output, never after the output has closed.
using MidiOutputRefusals = std::function<void(uint64_t count)>;

// The sends' bound: how long a message sent to an output may wait to go
// out (for room in a back end's queue, or for its output to open) before it
// is refused.
inline constexpr std::chrono::seconds kMidiSendBound{1};

// The time stamp every back end gives a message as it arrives.
[[nodiscard]] uint64_t midiTimestampNow();

class MidiInputConnection {
 public:
  virtual ~MidiInputConnection() = default;  // closes the port
  // The back end went away under the port (a JACK server that stopped):
  // nothing passes it any more, even when a port of the same name comes
  // back, so its holder closes it.
  [[nodiscard]] virtual bool lost() const { return false; }
  // The port is open but has lost the connection to the port it was opened
  // for (that port left and came back under its name while no one looked,
  // or a patchbay cut it): its holder opens it again. Asks nothing of a
  // server, so one that does not answer holds no caller.
  [[nodiscard]] virtual bool unconnected() const { return false; }
};

class MidiOutputConnection {
 public:
  // Closes the port; a back end that queues lets what it took go out first,
  // within its bound.
  virtual ~MidiOutputConnection() = default;
  // Writes one message, or hands it to the back end to write; an empty one
  // writes nothing and succeeds. Never waits for the device. False when the
  // message is refused now; one refused after it was taken is told to the
  // output's MidiOutputRefusals.
  virtual bool send(const uint8_t* bytes, size_t size) = 0;
  // As MidiInputConnection::lost and unconnected.
  [[nodiscard]] virtual bool lost() const { return false; }
  [[nodiscard]] virtual bool unconnected() const { return false; }
};

class MidiPorts {
 public:
  virtual ~MidiPorts() = default;

  [[nodiscard]] virtual MidiBackend backend() const = 0;
  // The ports of a direction in the system's order; none when the back end
  // cannot enumerate (the caller keeps its old list).
  virtual std::optional<std::vector<MidiPortInfo>> list(MidiDirection direction) = 0;
  // Opens the port of that identity, looked up afresh; null when it is gone
  // or cannot be opened. ownPortName names the port we create to connect it.
  virtual std::unique_ptr<MidiInputConnection> openInput(const std::string& identity, const std::string& ownPortName,
                                                         MidiInputCallback callback) = 0;
  // refusals (may be empty) hears of what the output refuses after send()
  // took it.
  virtual std::unique_ptr<MidiOutputConnection> openOutput(const std::string& identity, const std::string& ownPortName,
                                                           MidiOutputRefusals refusals) = 0;
};

// The layer over the ALSA sequencer, its client named clientName; null
// when the sequencer is missing or does not open.
[[nodiscard]] std::unique_ptr<MidiPorts> openAlsaMidiPorts(const std::string& clientName);
// A layer without MIDI: every list is empty and nothing opens.
[[nodiscard]] std::unique_ptr<MidiPorts> openNoMidiPorts();

}  // namespace orvane::platform
