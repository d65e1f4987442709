/*
 * Implements the ALSA and the empty MIDI port layers, plus the name and time helpers the JACK
 * layer shares. The ALSA layer keeps two RtMidi objects just for listing; each open port gets an
 * RtMidi object of its own, which goes with the connection. An open turns an identity back into an
 * index by listing the ports afresh. Incoming messages pass from RtMidi's thread through
 * RtInput::onMessage to the opener's callback.
 */
#include "platform/midi_ports.h"

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace orvane::platform {

// Works backwards from the end: "Synth:Synth MIDI 1 20:0" has port digits at 22, ':' at 21, client
// digits from 19 and a space at 18, so the first 18 characters stay.
std::string alsaPortName(const std::string& name) {
  // Gives the start of the run of digits that stops just before end, or end itself when there is
  // no digit there.
  const auto digitsEndingAt = [&](size_t end) {
    size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    return begin;
  };
  const size_t port = digitsEndingAt(name.size());
  // The test for 0 comes before name[port - 1] is read: a name made of digits alone has nothing in
  // front of them.
  if (port == name.size() || port == 0 || name[port - 1] != ':') return name;
  const size_t client = digitsEndingAt(port - 1);
  if (client == port - 1 || client == 0 || name[client - 1] != ' ') return name;
  return name.substr(0, client - 1);
}

std::vector<MidiPortInfo> midiPortInfos(MidiBackend backend, const std::vector<std::string>& fullNames) {
  std::vector<MidiPortInfo> ports;
  for (const std::string& full : fullNames)
    ports.push_back({backend == MidiBackend::Alsa ? alsaPortName(full) : full, full});
  return ports;
}

std::optional<unsigned> midiPortIndex(const std::vector<std::string>& fullNames, const std::string& identity) {
  // The match is on the whole text, so an ALSA device that came back under new numbers is not
  // found by its old identity.
  for (size_t i = 0; i < fullNames.size(); ++i)
    if (fullNames[i] == identity) return static_cast<unsigned>(i);
  return std::nullopt;
}

// Only differences between two stamps mean anything: the steady clock does not follow the time of
// day and never steps back.
uint64_t midiTimestampNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// The port is closed before the library's object goes; errors on the way
// are the library's, and change nothing for the caller.
template <typename Port>
void closeAndDestroy(std::unique_ptr<Port>& port) {
  // Runs inside destructors, where an escaping exception would end the process.
  try {
    if (port) port->closePort();
  } catch (const std::exception&) {}
  port.reset();
}

// The library reports through this instead of throwing; its text is kept for
// the caller's failure, never printed on every call.
void ignoreError(RtMidiError::Type /*type*/, const std::string& /*text*/, void* /*user*/) {}

bool alsaSequencerAvailable() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

// The back end's full names of a direction's ports, in its order.
template <typename Port>
std::vector<std::string> fullNames(Port& port) {
  std::vector<std::string> names;
  // Position i here is the port number openPort() takes, so entries must be neither skipped nor
  // sorted.
  const unsigned count = port.getPortCount();
  for (unsigned i = 0; i < count; ++i) names.push_back(port.getPortName(i));
  return names;
}

class RtInput final : public MidiInputConnection {
 public:
  explicit RtInput(MidiInputCallback callback) : mCallback(std::move(callback)) {}
  // The port is closed before the members go: the library's thread calls
  // onMessage, which reaches mCallback.
  ~RtInput() override { closeAndDestroy(mPort); }
  // The bytes belong to the library's vector, so the callback has to copy what it wants to keep.
  // The delta is dropped in favour of our own stamp, taken on arrival.
  static void onMessage(double /*delta*/, std::vector<unsigned char>* message, void* user) {
    if (!message || message->empty()) return;
    static_cast<RtInput*>(user)->mCallback(midiTimestampNow(), message->data(), message->size());
  }
  // Declared before mCallback and so destroyed after it, which is why the destructor closes the
  // port explicitly.
  std::unique_ptr<RtMidiIn> mPort;

 private:
  MidiInputCallback mCallback;
};

class RtOutput final : public MidiOutputConnection {
 public:
  ~RtOutput() override { closeAndDestroy(mPort); }
  bool send(const uint8_t* bytes, size_t size) override {
    if (size == 0) return true;
    try {
      mPort->sendMessage(bytes, size);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::unique_ptr<RtMidiOut> mPort;
};

class NoMidiPorts final : public MidiPorts {
 public:
  MidiBackend backend() const override { return MidiBackend::None; }
  // An empty list, not an empty optional: the caller then drops its old ports instead of keeping
  // them.
  std::optional<std::vector<MidiPortInfo>> list(MidiDirection) override { return std::vector<MidiPortInfo>{}; }
  std::unique_ptr<MidiInputConnection> openInput(const std::string&, const std::string&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<MidiOutputConnection> openOutput(const std::string&, const std::string&,
                                                   MidiOutputRefusals) override {
    return nullptr;
  }
};

// The ALSA sequencer through RtMidi: a client of the library's per open port.
class AlsaMidiPorts final : public MidiPorts {
 public:
  AlsaMidiPorts(std::string clientName, std::unique_ptr<RtMidiIn> inputs, std::unique_ptr<RtMidiOut> outputs)
      : mClientName(std::move(clientName)), mInputs(std::move(inputs)), mOutputs(std::move(outputs)) {}

  MidiBackend backend() const override { return MidiBackend::Alsa; }

  std::optional<std::vector<MidiPortInfo>> list(MidiDirection direction) override {
    try {
      return midiPortInfos(MidiBackend::Alsa,
                           direction == MidiDirection::Input ? fullNames(*mInputs) : fullNames(*mOutputs));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::unique_ptr<MidiInputConnection> openInput(const std::string& identity, const std::string& ownPortName,
                                                 MidiInputCallback callback) override {
    try {
      auto connection = std::make_unique<RtInput>(std::move(callback));
      connection->mPort = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, mClientName);
      connection->mPort->setErrorCallback(ignoreError);
      // By default the library drops system exclusive, timing and active
      // sensing messages; the bridge forwards every message.
      connection->mPort->ignoreTypes(false, false, false);
      // Set before the port opens, so the first message already finds its handler. The pointer
      // stays valid when the connection is returned, as moving the unique_ptr does not move the
      // object.
      connection->mPort->setCallback(&RtInput::onMessage, connection.get());
      const auto index = midiPortIndex(fullNames(*connection->mPort), identity);
      if (!index) return nullptr;
      connection->mPort->openPort(*index, ownPortName);
      // With the error callback set, the library reports a failed open there and does not throw,
      // so the port itself is asked.
      if (!connection->mPort->isPortOpen()) return nullptr;
      return connection;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // The library writes each message before send returns: nothing is
  // refused later.
  std::unique_ptr<MidiOutputConnection> openOutput(const std::string& identity, const std::string& ownPortName,
                                                   MidiOutputRefusals /*refusals*/) override {
    try {
      auto connection = std::make_unique<RtOutput>();
      connection->mPort = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, mClientName);
      connection->mPort->setErrorCallback(ignoreError);
      // Looked up on the very object that opens the port, right before the open, as indexes shift
      // when devices come and go.
      const auto index = midiPortIndex(fullNames(*connection->mPort), identity);
      if (!index) return nullptr;
      connection->mPort->openPort(*index, ownPortName);
      if (!connection->mPort->isPortOpen()) return nullptr;
      return connection;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  std::string mClientName;
  // These two never open a port; they stay only to enumerate.
  std::unique_ptr<RtMidiIn> mInputs;
  std::unique_ptr<RtMidiOut> mOutputs;
};

}  // namespace

std::unique_ptr<MidiPorts> openAlsaMidiPorts(const std::string& clientName) {
  if (!alsaSequencerAvailable()) return nullptr;
  try {
    // The constructor runs before an error callback can be set, so a sequencer that does not open
    // throws here and ends in the null below, on which openMidiPorts turns to JACK.
    auto inputs = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, clientName);
    inputs->setErrorCallback(ignoreError);
    auto outputs = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, clientName);
    outputs->setErrorCallback(ignoreError);
    return std::make_unique<AlsaMidiPorts>(clientName, std::move(inputs), std::move(outputs));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::unique_ptr<MidiPorts> openNoMidiPorts() { return std::make_unique<NoMidiPorts>(); }

}  // namespace orvane::platform
