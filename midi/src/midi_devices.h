// MidiDevices: the MIDI service's registry of ports. The lists of inputs and
// outputs under readable, unique port ids (the display name lower-cased,
// with "_" for characters OSC addresses or clients trip over, "_2", "_3"
// for repeats), the open connections, and the two all-ports-enabled flags
// that make every rescan open every port of a direction.
//
// Two locks. The devices lock (mutex()) guards the lists and the open
// connections: a send holds it (the caller takes it), and so do the other
// calls here, which take it themselves, each only for a look or an edit,
// never while the port layer opens or closes a port (which may wait on a
// JACK server that does not answer). Port changes (the opens, closes and
// rescans) take a lock of their own for their whole step, so they are made
// one at a time, in order. broadcast_ports and send_ports_reply call the
// outlet after the snapshot's lock is released.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/src/awaited_outputs.h"
#include "midi/src/midi_callbacks.h"
#include "midi/src/midi_input_pump.h"
#include "osc/src/osc/osc_arg.h"
#include "platform/drop_count_log.h"
#include "platform/midi_ports.h"

namespace orvane::midi {

using platform::MidiDirection;

struct PortEntry {
  std::string displayName;
  std::string id;
  std::string identity;  // what the port layer opens it by (never the shared display name)
};

struct PortStatus {
  std::string id;
  bool open = false;
  bool operator==(const PortStatus&) const = default;
};

struct PortSnapshot {
  std::vector<PortStatus> inputs;
  std::vector<PortStatus> outputs;
  bool operator==(const PortSnapshot&) const = default;
};

// Our own ports and the watcher's client: never listed as devices.
inline constexpr const char* kOwnInputPort = "orvane-midi-in";
inline constexpr const char* kOwnOutputPort = "orvane-midi-out";
inline constexpr const char* kHotplugClient = "orvane-midi-hotswap";

// "[orvane] MIDI output: N messages dropped: ..."
inline constexpr platform::DropLineText kRefusedOutputText{
    "[orvane] ", "MIDI output: ", "message", "messages",
    " dropped: the port's queue stayed full, the message is too long for it, or its output did not open in time"};

class MidiDevices {
 public:
  // Input messages go through the pump's queues to its thread.
  MidiDevices(std::string clientName, std::unique_ptr<platform::MidiPorts> ports, std::shared_ptr<MidiInputPump> pump);
  // Closes every open port.
  ~MidiDevices();
  MidiDevices(const MidiDevices&) = delete;
  MidiDevices& operator=(const MidiDevices&) = delete;

  // Held by the caller of send_to_outputs only.
  std::mutex& mutex() { return mMutex; }
  [[nodiscard]] platform::MidiBackend backend() const { return mPorts->backend(); }
  [[nodiscard]] const std::string& clientName() const { return mClientName; }

  // Holds every port change (the calls below, from any thread) until the
  // lock goes. A "/midi/ports" told under it shows what no later change has
  // touched yet: the tellings of two changes (a client's, a hotplug
  // rescan's) go out in the order the changes were made, so a client that
  // waits for its change's telling never takes an older one for it. Taken
  // by the threads that change ports only, never by one that serves clients.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> hold_changes() {
    return std::unique_lock<std::recursive_mutex>(mChangeMutex);
  }
  void rescan_ports();
  [[nodiscard]] PortSnapshot list_ports() const;
  // An open: empty when the port is open (or was), else why it is not (no
  // port of that id, or the port did not open).
  [[nodiscard]] std::string open_input_port(const std::string& id);
  void close_input_port(const std::string& id);
  [[nodiscard]] std::string open_output_port(const std::string& id);
  void close_output_port(const std::string& id);
  void set_all_ports_enabled(MidiDirection direction, bool enable);
  // "*" writes to every open output; an id that is not open writes nothing,
  // unless an enable of it waits: then the message waits for the open
  // (awaited_outputs.h), within the sends' bound.
  // A message a port refuses (its queue stayed full, or it is too long for
  // the port), or that waited for an open in vain, is counted, and the
  // count logged at most once a second.
  // An output closing lets what it was sent go out first, within the port
  // layer's bound; what it refuses then is counted the same way.
  void send_to_outputs(const std::string& port, const std::vector<uint8_t>& bytes);
  // A client asked to enable the output ("*": every output): sends to it
  // wait for the enable from now on. The ticket goes to output_enable_done
  // once the enable has been made, or dropped.
  [[nodiscard]] uint64_t output_enable_asked(const std::string& port);
  void output_enable_done(const std::string& port, uint64_t ticket);
  // A client asked to disable the output: what waited for its enable is
  // refused.
  void output_disable_asked(const std::string& port);
  // Refuses what waited the sends' bound for an open, and logs refusals not
  // yet told once the last line is a second old: a periodic caller tells
  // the end of a run. Any thread; takes the devices lock.
  void flush_refusals();

 private:
  // The direction's ports as the system lists them now; none when it cannot.
  std::optional<std::vector<PortEntry>> buildList(MidiDirection direction);
  // The changes, under the change lock.
  void rescanHeld();
  std::string openInputHeld(const std::string& id);
  void closeInputHeld(const std::string& id);
  std::string openOutputHeld(const std::string& id);
  void closeOutputHeld(const std::string& id);
  void setAllHeld(MidiDirection direction, bool enable);

  mutable std::mutex mMutex;
  std::recursive_mutex mChangeMutex;  // taken before mMutex, never while holding it
  std::string mClientName;
  std::unique_ptr<platform::MidiPorts> mPorts;
  std::shared_ptr<MidiInputPump> mPump;
  // Written under both locks; read under either.
  std::vector<PortEntry> mInputs;
  std::vector<PortEntry> mOutputs;
  // An open input: its port, and the queue the port fills, which leaves the
  // pump once the port has closed.
  struct OpenInput {
    std::shared_ptr<MidiInputPump> pump;
    std::shared_ptr<MidiInputQueue> queue;
    std::unique_ptr<platform::MidiInputConnection> port;
    ~OpenInput() {
      port.reset();
      pump->detach(queue);
    }
  };
  std::map<std::string, std::unique_ptr<OpenInput>> mOpenInputs;
  std::map<std::string, std::unique_ptr<platform::MidiOutputConnection>> mOpenOutputs;
  bool mAllInputs = false;  // the change lock's
  bool mAllOutputs = false;
  platform::DropCountLog mRefused{kRefusedOutputText};
  AwaitedOutputs mAwaited;  // under the devices lock
};

// n_in, then (id, open) per input, n_out, then (id, open) per output.
[[nodiscard]] std::vector<osc_codec::OscArg> port_list_args(const PortSnapshot& ports);
[[nodiscard]] std::vector<uint8_t> encode_ports_message(const PortSnapshot& ports, const char* address = "/midi/ports");

void broadcast_ports(const MidiOutlet& outlet, MidiDevices& devices);
void send_ports_reply(const MidiOutlet& outlet, MidiDevices& devices);

}  // namespace orvane::midi
