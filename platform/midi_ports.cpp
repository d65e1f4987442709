#include "platform/midi_ports.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/jack_dead_clients.h"
#include "platform/jack_server_socket.h"

namespace orvane::platform {

std::string alsaPortName(const std::string& name) {
  const auto digitsEndingAt = [&](size_t end) {
    size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    return begin;
  };
  const size_t port = digitsEndingAt(name.size());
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
  for (size_t i = 0; i < fullNames.size(); ++i)
    if (fullNames[i] == identity) return static_cast<unsigned>(i);
  return std::nullopt;
}

namespace {

uint64_t steadyMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A JACK server that goes away (killed, or stopped under us) leaves every
// client of ours a dead handle: libjack crashes when such a client is
// deactivated, has its ports unregistered or is closed. One client of our
// own hears the shutdown; from then on nothing calls into the library for
// the dead clients, and their objects are kept until the process ends.
struct JackLiveness {
  jack_client_t* client = nullptr;
  std::atomic<bool> alive{true};

  static void onShutdown(void* self) { static_cast<JackLiveness*>(self)->alive.store(false); }
};

template <typename T>
void bury(std::unique_ptr<T> object) {
  if (object) keepUntilExit(object.release());
}

bool serverGone(const std::shared_ptr<JackLiveness>& liveness) { return liveness && !liveness->alive.load(); }

// A port is closed while its server lives, and the library's object
// destroyed with it: for JACK that closes the object's own client, which
// waits for its process thread, so only then may what its callback reaches
// be destroyed. A dead server's port is kept.
template <typename Port>
void closeAndDestroy(std::unique_ptr<Port>& port, const std::shared_ptr<JackLiveness>& liveness) {
  if (serverGone(liveness)) {
    bury(std::move(port));
    return;
  }
  try {
    if (port) port->closePort();
  } catch (const std::exception&) {}
  port.reset();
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

// The back end's full names of a direction's ports, in its order.
template <typename Port>
std::vector<std::string> fullNames(Port& port) {
  std::vector<std::string> names;
  const unsigned count = port.getPortCount();
  for (unsigned i = 0; i < count; ++i) names.push_back(port.getPortName(i));
  return names;
}

// Every connection's JACK client gets a name this process never used before.
// Left to itself JACK names a client opened just after "Orvane-02" closed
// "Orvane-02" again; on a loaded machine the server may still hold the closed
// client's resources then, refuses the open ("Cannot open Orvane-02 client"),
// and the next client it admits never runs its cycles: the whole graph stalls
// on it, a client time-out per cycle, until it closes.
std::string connectionClientName(const std::string& base, const char* kind) {
  static std::atomic<unsigned> opened{0};
  return base + "-" + kind + std::to_string(opened.fetch_add(1) + 1);
}

class RtInput final : public MidiInputConnection {
 public:
  RtInput(MidiInputCallback callback, std::shared_ptr<JackLiveness> liveness)
      : mCallback(std::move(callback)), mLiveness(std::move(liveness)) {}
  // The port's client is closed before the members go: its process thread
  // calls onMessage, which reaches mCallback.
  ~RtInput() override { closeAndDestroy(mPort, mLiveness); }
  static void onMessage(double /*delta*/, std::vector<unsigned char>* message, void* user) {
    if (!message || message->empty()) return;
    static_cast<RtInput*>(user)->mCallback(steadyMicros(), message->data(), message->size());
  }
  std::unique_ptr<RtMidiIn> mPort;

 private:
  MidiInputCallback mCallback;
  std::shared_ptr<JackLiveness> mLiveness;
};

class RtOutput final : public MidiOutputConnection {
 public:
  explicit RtOutput(std::shared_ptr<JackLiveness> liveness) : mLiveness(std::move(liveness)) {}
  ~RtOutput() override { closeAndDestroy(mPort, mLiveness); }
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

 private:
  std::shared_ptr<JackLiveness> mLiveness;
};

// JACK outputs are our own client rather than the library's: the library
// frees the queue its process callback reads before it closes the client
// that runs the callback, so a cycle under way at that moment reads freed
// memory, which a loaded machine turns into a crash when an output closes
// (at shutdown, for one). Here the client is closed first. The library also
// spins while its queue is full, waiting on a cycle that may never come;
// a message that finds the queue full is refused here instead.
class JackOutput final : public MidiOutputConnection {
 public:
  explicit JackOutput(std::shared_ptr<JackLiveness> liveness) : mLiveness(std::move(liveness)) {}
  ~JackOutput() override {
    if (mClient && serverGone(mLiveness)) {
      // The dead client's thread never runs again; what it reads is kept.
      keepUntilExit(mClient);
      keepUntilExit(mRing);
      return;
    }
    if (mClient) jack_client_close(mClient);  // ends the process thread first
    if (mRing) jack_ringbuffer_free(mRing);
  }
  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  bool open(const std::string& clientName, const std::string& identity, const std::string& ownPortName) {
    mRing = jack_ringbuffer_create(kQueueBytes);
    if (!mRing) return false;
    jack_status_t status{};
    mClient = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!mClient) return false;
    mPort = jack_port_register(mClient, ownPortName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!mPort || jack_set_process_callback(mClient, &JackOutput::process, this) != 0 || jack_activate(mClient) != 0)
      return false;
    return jack_connect(mClient, jack_port_name(mPort), identity.c_str()) == 0;
  }

  bool send(const uint8_t* bytes, size_t size) override {
    if (size == 0) return true;
    if (size > kQueueBytes) return false;
    const auto length = static_cast<uint32_t>(size);
    // One writer (the caller's lock); the callback takes a message only
    // once its bytes are all there.
    if (jack_ringbuffer_write_space(mRing) < sizeof length + size) return false;
    jack_ringbuffer_write(mRing, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(mRing, reinterpret_cast<const char*>(bytes), size);
    return true;
  }

 private:
  static constexpr size_t kQueueBytes = 16384;

  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackOutput*>(arg);
    void* buffer = jack_port_get_buffer(self->mPort, frames);
    jack_midi_clear_buffer(buffer);
    // The connection made at open reaches the graph a cycle or more later;
    // until it has, what the port writes goes nowhere, so the queue waits.
    if (!self->mConnected) {
      if (jack_port_connected(self->mPort) <= 0) return 0;
      self->mConnected = true;
    }
    uint32_t length = 0;
    while (jack_ringbuffer_peek(self->mRing, reinterpret_cast<char*>(&length), sizeof length) == sizeof length &&
           jack_ringbuffer_read_space(self->mRing) >= sizeof length + length) {
      jack_ringbuffer_read_advance(self->mRing, sizeof length);
      // A cycle's buffer that is full drops the message, as a device would.
      if (jack_midi_data_t* out = jack_midi_event_reserve(buffer, 0, length))
        jack_ringbuffer_read(self->mRing, reinterpret_cast<char*>(out), length);
      else
        jack_ringbuffer_read_advance(self->mRing, length);
    }
    return 0;
  }

  std::shared_ptr<JackLiveness> mLiveness;
  jack_ringbuffer_t* mRing = nullptr;
  jack_client_t* mClient = nullptr;
  jack_port_t* mPort = nullptr;
  bool mConnected = false;  // process thread only
};

class NoMidiPorts final : public MidiPorts {
 public:
  MidiBackend backend() const override { return MidiBackend::None; }
  std::optional<std::vector<MidiPortInfo>> list(MidiDirection) override { return std::vector<MidiPortInfo>{}; }
  std::unique_ptr<MidiInputConnection> openInput(const std::string&, const std::string&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<MidiOutputConnection> openOutput(const std::string&, const std::string&) override { return nullptr; }
};

class RtMidiPorts final : public MidiPorts {
 public:
  RtMidiPorts(MidiBackend backend, std::string clientName, std::unique_ptr<RtMidiIn> inputs,
              std::unique_ptr<RtMidiOut> outputs, std::shared_ptr<JackLiveness> liveness)
      : mBackend(backend),
        mClientName(std::move(clientName)),
        mInputs(std::move(inputs)),
        mOutputs(std::move(outputs)),
        mLiveness(std::move(liveness)) {}
  ~RtMidiPorts() override {
    if (!serverGone(mLiveness)) {
      if (mLiveness) jack_client_close(mLiveness->client);
      return;
    }
    bury(std::move(mInputs));
    bury(std::move(mOutputs));
    bury(std::make_unique<std::shared_ptr<JackLiveness>>(std::move(mLiveness)));
  }

  MidiBackend backend() const override { return mBackend; }

  std::optional<std::vector<MidiPortInfo>> list(MidiDirection direction) override {
    // A server that went away has no ports: every open one closes.
    if (serverGone(mLiveness)) return std::vector<MidiPortInfo>{};
    try {
      return midiPortInfos(mBackend, direction == MidiDirection::Input ? fullNames(*mInputs) : fullNames(*mOutputs));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::unique_ptr<MidiInputConnection> openInput(const std::string& identity, const std::string& ownPortName,
                                                 MidiInputCallback callback) override {
    if (serverGone(mLiveness)) return nullptr;
    try {
      auto connection = std::make_unique<RtInput>(std::move(callback), mLiveness);
      connection->mPort = std::make_unique<RtMidiIn>(
          apiOf(mBackend), mBackend == MidiBackend::Jack ? connectionClientName(mClientName, "in") : mClientName);
      connection->mPort->setErrorCallback(ignoreError);
      // By default the library drops system exclusive, timing and active
      // sensing messages; the bridge forwards every message.
      connection->mPort->ignoreTypes(false, false, false);
      connection->mPort->setCallback(&RtInput::onMessage, connection.get());
      const auto index = midiPortIndex(fullNames(*connection->mPort), identity);
      if (!index) return nullptr;
      connection->mPort->openPort(*index, ownPortName);
      if (!connection->mPort->isPortOpen()) return nullptr;
      return connection;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  std::unique_ptr<MidiOutputConnection> openOutput(const std::string& identity,
                                                   const std::string& ownPortName) override {
    if (serverGone(mLiveness)) return nullptr;
    if (mBackend == MidiBackend::Jack) {
      auto connection = std::make_unique<JackOutput>(mLiveness);
      if (!connection->open(connectionClientName(mClientName, "out"), identity, ownPortName)) return nullptr;
      return connection;
    }
    try {
      auto connection = std::make_unique<RtOutput>(mLiveness);
      connection->mPort = std::make_unique<RtMidiOut>(apiOf(mBackend), mClientName);
      connection->mPort->setErrorCallback(ignoreError);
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
  MidiBackend mBackend;
  std::string mClientName;
  std::unique_ptr<RtMidiIn> mInputs;
  std::unique_ptr<RtMidiOut> mOutputs;
  std::shared_ptr<JackLiveness> mLiveness;  // JACK only
};

std::shared_ptr<JackLiveness> watchJackServer() {
  auto liveness = std::make_shared<JackLiveness>();
  jack_status_t status{};
  liveness->client = jack_client_open("orvane-midi-hotswap", JackNoStartServer, &status);
  if (!liveness->client) return nullptr;
  jack_on_shutdown(liveness->client, &JackLiveness::onShutdown, liveness.get());
  if (jack_activate(liveness->client) != 0) {
    jack_client_close(liveness->client);
    return nullptr;
  }
  return liveness;
}

std::unique_ptr<MidiPorts> tryBackend(MidiBackend backend, const std::string& clientName) {
  std::shared_ptr<JackLiveness> liveness;
  if (backend == MidiBackend::Jack && !(liveness = watchJackServer())) return nullptr;
  try {
    auto inputs = std::make_unique<RtMidiIn>(apiOf(backend), clientName);
    inputs->setErrorCallback(ignoreError);
    auto outputs = std::make_unique<RtMidiOut>(apiOf(backend), clientName);
    outputs->setErrorCallback(ignoreError);
    return std::make_unique<RtMidiPorts>(backend, clientName, std::move(inputs), std::move(outputs), liveness);
  } catch (const std::exception&) {
    if (liveness) jack_client_close(liveness->client);
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<MidiPorts> MidiPorts::open(const std::string& clientName) {
  const char* forced = std::getenv("ORVANE_MIDI_API");
  if (forced && std::strcmp(forced, "none") == 0) return std::make_unique<NoMidiPorts>();
  const bool jackOnly = forced && std::strcmp(forced, "jack") == 0;
  if (!jackOnly && alsaSequencerAvailable())
    if (auto ports = tryBackend(MidiBackend::Alsa, clientName)) return ports;
  // The library would try to start a JACK server of its own when none runs.
  // Without the server's socket it is not loaded at all.
  if (findJackServerSocket(kJackServerFolder, jackServerName()) != JackServerSocket::kAbsent && jackServerRunning())
    if (auto ports = tryBackend(MidiBackend::Jack, clientName)) return ports;
  return std::make_unique<NoMidiPorts>();
}

}  // namespace orvane::platform
