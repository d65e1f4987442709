// The MIDI port layer: the system's MIDI inputs and outputs listed by name,
// opened by name, read through a callback and written with raw bytes.
//
// The back end is chosen once, when the layer is made: the ALSA sequencer
// when it opens, else a running JACK server (never started by us), else
// none, in which case every list is empty and nothing opens. Setting
// ORVANE_MIDI_API=jack skips ALSA (tests run on a private JACK server);
// ORVANE_MIDI_API=none runs without MIDI.
// A back end that is missing is not probed again later.
//
// A port's id is its full name as the back end reports it. ALSA appends the
// client and port numbers ("Synth:Synth MIDI 1 20:0"), which change when the
// device is plugged in again: they are left out (alsaPortName).
//
//   auto ports = platform::MidiPorts::open("Orvane");
//   for (const std::string& name : *ports->list(platform::MidiDirection::Input)) ...
//   auto in = ports->openInput(name, "orvane-midi-in", [](uint64_t us, const uint8_t* b, size_t n) { ... });
//
// Threads: list and open from any one thread at a time (the caller holds its
// own lock); input callbacks arrive on the back end's thread (JACK's process
// thread), so they must be short. Errors of the underlying library are
// caught here and reported as failures.
#pragma once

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

[[nodiscard]] const char* midiBackendName(MidiBackend backend);

// ALSA's port name less its trailing " <client>:<port>" numbers; any other
// text unchanged.
[[nodiscard]] std::string alsaPortName(const std::string& name);

// Every message of an open input: a time stamp in microseconds (steady
// clock) and the bytes of one complete message.
using MidiInputCallback = std::function<void(uint64_t timestampUs, const uint8_t* bytes, size_t size)>;

class MidiInputConnection {
 public:
  virtual ~MidiInputConnection() = default;  // closes the port
};

class MidiOutputConnection {
 public:
  virtual ~MidiOutputConnection() = default;  // closes the port
  // Writes one message; an empty one writes nothing and succeeds.
  virtual bool send(const uint8_t* bytes, size_t size) = 0;
};

class MidiPorts {
 public:
  // Picks the back end (see above). clientName names our client on it.
  static std::unique_ptr<MidiPorts> open(const std::string& clientName);
  virtual ~MidiPorts() = default;

  [[nodiscard]] virtual MidiBackend backend() const = 0;
  // The port names of a direction in the system's order; none when the
  // back end cannot enumerate (the caller keeps its old list).
  virtual std::optional<std::vector<std::string>> list(MidiDirection direction) = 0;
  // Opens the port of that name, looked up afresh; null when it is gone or
  // cannot be opened. ownPortName names the port we create to connect it.
  virtual std::unique_ptr<MidiInputConnection> openInput(const std::string& name, const std::string& ownPortName,
                                                         MidiInputCallback callback) = 0;
  virtual std::unique_ptr<MidiOutputConnection> openOutput(const std::string& name,
                                                           const std::string& ownPortName) = 0;
};

}  // namespace orvane::platform
