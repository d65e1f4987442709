// MIDI devices played by a test: a JACK client of the test's own on a JACK
// server the test started (support/jack_dummy_server.h), whose MIDI ports
// stand for devices. A port the client writes to ("source") is a MIDI input
// for the bridge; a port it reads ("sink") is a MIDI output for the bridge.
//
//   JackMidiDevices devices("t");           // JACK client "t"
//   devices.addSource("USB MIDI");          // listed by the bridge as "t:USB MIDI"
//   devices.send("USB MIDI", {0x90, 60, 100});
//   devices.addSink("Synth");
//   devices.received("Synth");              // every event written to it, in order
//
// Events are written and read on JACK's process thread.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

class JackMidiDevices {
 public:
  using Event = std::vector<uint8_t>;

  explicit JackMidiDevices(const std::string& clientName) {
    jack_status_t status{};
    mClient = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!mClient) return;
    jack_set_process_callback(mClient, &JackMidiDevices::process, this);
    if (jack_activate(mClient) != 0) {
      jack_client_close(mClient);
      mClient = nullptr;
    }
  }
  ~JackMidiDevices() {
    if (mClient) {
      jack_deactivate(mClient);
      jack_client_close(mClient);
    }
  }
  JackMidiDevices(const JackMidiDevices&) = delete;
  JackMidiDevices& operator=(const JackMidiDevices&) = delete;

  [[nodiscard]] bool ok() const { return mClient != nullptr; }
  // Process cycles this client has run: stops growing when JACK stalls or
  // has thrown the client out.
  [[nodiscard]] uint64_t cycles() const { return mCycles.load(); }
  [[nodiscard]] std::string fullName(const std::string& port) const {
    return std::string(jack_get_client_name(mClient)) + ":" + port;
  }

  bool addSource(const std::string& name) { return add(name, JackPortIsOutput); }
  bool addSink(const std::string& name) { return add(name, JackPortIsInput); }
  // An audio port: not a MIDI device at all.
  bool addAudioPort(const std::string& name) {
    jack_port_t* p = jack_port_register(mClient, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!p) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    mAudio[name] = p;
    return true;
  }
  // Unregisters a port: the device is unplugged.
  void remove(const std::string& name) {
    jack_port_t* gone = nullptr;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (auto it = mPorts.find(name); it != mPorts.end()) {
        gone = it->second->port;
        mPorts.erase(it);
      } else if (auto a = mAudio.find(name); a != mAudio.end()) {
        gone = a->second;
        mAudio.erase(a);
      }
    }
    if (gone) jack_port_unregister(mClient, gone);
  }

  // Queues one event on a source; it goes out in the next period.
  void send(const std::string& source, Event event) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (auto it = mPorts.find(source); it != mPorts.end()) it->second->outgoing.push_back(std::move(event));
  }
  [[nodiscard]] std::vector<Event> received(const std::string& sink) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPorts.find(sink);
    return it == mPorts.end() ? std::vector<Event>{} : it->second->incoming;
  }
  // Waits (at most 10 s, a bound against hanging) until the sink holds n events.
  bool waitReceived(const std::string& sink, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received(sink).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Lets a few periods pass (events written or read meanwhile are done).
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

 private:
  struct Port {
    jack_port_t* port = nullptr;
    bool source = false;
    std::deque<Event> outgoing;
    std::vector<Event> incoming;
  };

  // JACK is called outside the lock: the process thread waits for it.
  bool add(const std::string& name, unsigned long flags) {
    jack_port_t* p = jack_port_register(mClient, name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (!p) return false;
    auto port = std::make_unique<Port>();
    port->port = p;
    port->source = flags == JackPortIsOutput;
    std::lock_guard<std::mutex> lock(mMutex);
    mPorts[name] = std::move(port);
    return true;
  }

  static int process(jack_nframes_t frames, void* self) {
    auto* d = static_cast<JackMidiDevices*>(self);
    d->mCycles.fetch_add(1);
    // Nothing that holds the lock calls into JACK, so waiting here is safe
    // (a test's client, not a real-time one) and no event is lost.
    std::lock_guard<std::mutex> lock(d->mMutex);
    for (auto& [name, port] : d->mPorts) {
      void* buffer = jack_port_get_buffer(port->port, frames);
      if (port->source) {
        jack_midi_clear_buffer(buffer);
        jack_nframes_t t = 0;
        while (!port->outgoing.empty() && t < frames) {
          const Event& e = port->outgoing.front();
          if (jack_midi_event_write(buffer, t++, e.data(), e.size()) != 0) break;
          port->outgoing.pop_front();
        }
      } else {
        const uint32_t n = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < n; ++i) {
          jack_midi_event_t e;
          if (jack_midi_event_get(&e, buffer, i) == 0) port->incoming.emplace_back(e.buffer, e.buffer + e.size);
        }
      }
    }
    return 0;
  }

  jack_client_t* mClient = nullptr;
  std::atomic<uint64_t> mCycles{0};
  std::mutex mMutex;
  std::map<std::string, std::unique_ptr<Port>> mPorts;
  std::map<std::string, jack_port_t*> mAudio;
};

}  // namespace orvane::test
