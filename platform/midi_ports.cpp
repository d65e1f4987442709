#include "platform/midi_ports.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace orvane::platform {

const char* midiBackendName(MidiBackend backend) {
  switch (backend) {
    case MidiBackend::Alsa: return "ALSA";
    case MidiBackend::Jack: return "JACK";
    case MidiBackend::None: break;
  }
  return "none";
}

std::string alsaPortName(const std::string& name) {
  static const std::regex kNumbers(R"( [0-9]+:[0-9]+$)");
  return std::regex_replace(name, kNumbers, "");
}

namespace {

uint64_t steadyMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The library reports through this instead of throwing; its text is kept for
// the caller's failure, never printed on every call.
void ignoreError(RtMidiError::Type /*type*/, const std::string& /*text*/, void* /*user*/) {}

bool alsaSequencerAvailable() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

void silent(const char* /*message*/) {}

// The probe runs once at start; a missing server is the normal case on a
// machine without JACK, so the library's own complaints are kept quiet.
bool jackServerRunning() {
  void (*previous)(const char*) = jack_error_callback;
  jack_set_error_function(silent);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("orvane-midi-probe", JackNoStartServer, &status);
  if (client) jack_client_close(client);
  jack_set_error_function(previous);
  return client != nullptr;
}

RtMidi::Api apiOf(MidiBackend backend) { return backend == MidiBackend::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK; }

// The index of the port with this name as the back end names it now.
template <typename Port>
std::optional<unsigned> indexOf(Port& port, MidiBackend backend, const std::string& name) {
  const unsigned count = port.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    const std::string full = port.getPortName(i);
    if ((backend == MidiBackend::Alsa ? alsaPortName(full) : full) == name) return i;
  }
  return std::nullopt;
}

class RtInput final : public MidiInputConnection {
 public:
  explicit RtInput(MidiInputCallback callback) : mCallback(std::move(callback)) {}
  ~RtInput() override {
    try {
      if (mPort) mPort->closePort();
    } catch (const std::exception&) {
    }
  }
  static void onMessage(double /*delta*/, std::vector<unsigned char>* message, void* user) {
    if (!message || message->empty()) return;
    static_cast<RtInput*>(user)->mCallback(steadyMicros(), message->data(), message->size());
  }
  std::unique_ptr<RtMidiIn> mPort;

 private:
  MidiInputCallback mCallback;
};

class RtOutput final : public MidiOutputConnection {
 public:
  ~RtOutput() override {
    try {
      if (mPort) mPort->closePort();
    } catch (const std::exception&) {
    }
  }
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
  std::optional<std::vector<std::string>> list(MidiDirection) override { return std::vector<std::string>{}; }
  std::unique_ptr<MidiInputConnection> openInput(const std::string&, const std::string&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<MidiOutputConnection> openOutput(const std::string&, const std::string&) override { return nullptr; }
};

class RtMidiPorts final : public MidiPorts {
 public:
  RtMidiPorts(MidiBackend backend, std::string clientName,
              std::unique_ptr<RtMidiIn> inputs, std::unique_ptr<RtMidiOut> outputs)
      : mBackend(backend), mClientName(std::move(clientName)), mInputs(std::move(inputs)),
        mOutputs(std::move(outputs)) {}

  MidiBackend backend() const override { return mBackend; }

  std::optional<std::vector<std::string>> list(MidiDirection direction) override {
    try {
      return direction == MidiDirection::Input ? names(*mInputs) : names(*mOutputs);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::unique_ptr<MidiInputConnection> openInput(const std::string& name, const std::string& ownPortName,
                                                 MidiInputCallback callback) override {
    try {
      auto connection = std::make_unique<RtInput>(std::move(callback));
      connection->mPort = std::make_unique<RtMidiIn>(apiOf(mBackend), mClientName);
      connection->mPort->setErrorCallback(ignoreError);
      // By default the library drops system exclusive, timing and active
      // sensing messages; the bridge forwards every message.
      connection->mPort->ignoreTypes(false, false, false);
      connection->mPort->setCallback(&RtInput::onMessage, connection.get());
      const auto index = indexOf(*connection->mPort, mBackend, name);
      if (!index) return nullptr;
      connection->mPort->openPort(*index, ownPortName);
      if (!connection->mPort->isPortOpen()) return nullptr;
      return connection;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  std::unique_ptr<MidiOutputConnection> openOutput(const std::string& name, const std::string& ownPortName) override {
    try {
      auto connection = std::make_unique<RtOutput>();
      connection->mPort = std::make_unique<RtMidiOut>(apiOf(mBackend), mClientName);
      connection->mPort->setErrorCallback(ignoreError);
      const auto index = indexOf(*connection->mPort, mBackend, name);
      if (!index) return nullptr;
      connection->mPort->openPort(*index, ownPortName);
      if (!connection->mPort->isPortOpen()) return nullptr;
      return connection;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  template <typename Port>
  std::vector<std::string> names(Port& port) {
    std::vector<std::string> result;
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      const std::string full = port.getPortName(i);
      result.push_back(mBackend == MidiBackend::Alsa ? alsaPortName(full) : full);
    }
    return result;
  }

  MidiBackend mBackend;
  std::string mClientName;
  std::unique_ptr<RtMidiIn> mInputs;
  std::unique_ptr<RtMidiOut> mOutputs;
};

std::unique_ptr<MidiPorts> tryBackend(MidiBackend backend, const std::string& clientName) {
  try {
    auto inputs = std::make_unique<RtMidiIn>(apiOf(backend), clientName);
    inputs->setErrorCallback(ignoreError);
    auto outputs = std::make_unique<RtMidiOut>(apiOf(backend), clientName);
    outputs->setErrorCallback(ignoreError);
    return std::make_unique<RtMidiPorts>(backend, clientName, std::move(inputs), std::move(outputs));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<MidiPorts> MidiPorts::open(const std::string& clientName) {
  const char* forced = std::getenv("ORVANE_MIDI_API");
  const bool jackOnly = forced && std::strcmp(forced, "jack") == 0;
  if (!jackOnly && alsaSequencerAvailable())
    if (auto ports = tryBackend(MidiBackend::Alsa, clientName)) return ports;
  // The library would try to start a JACK server of its own when none runs.
  if (jackServerRunning())
    if (auto ports = tryBackend(MidiBackend::Jack, clientName)) return ports;
  return std::make_unique<NoMidiPorts>();
}

}  // namespace orvane::platform
