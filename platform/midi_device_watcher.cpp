#include "platform/midi_device_watcher.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_server_call.h"
#include "platform/host_log.h"
#include "platform/jack_client_renewal.h"
#include "platform/midi_port_choice.h"
#include "platform/thread_start.h"

namespace orvane::platform {

namespace {

// One client of the JACK watcher and what its callbacks reach. A server
// that goes away takes the client with it; libjack crashes when such a
// client is deactivated or closed, and its threads may still hold the
// callbacks' argument, so the whole of it is kept until the process ends.
class JackWatchClient {
 public:
  explicit JackWatchClient(std::function<void()> onEvent) : mOnEvent(std::move(onEvent)) {}
  ~JackWatchClient() {
    if (!mClient) return;
    jack_deactivate(mClient);
    jack_client_close(mClient);
  }
  JackWatchClient(const JackWatchClient&) = delete;
  JackWatchClient& operator=(const JackWatchClient&) = delete;

  // Null when no server admits the client.
  static std::unique_ptr<JackWatchClient> open(std::function<void()> onEvent) {
    auto self = std::make_unique<JackWatchClient>(std::move(onEvent));
    // May be the open that frees every client of the process
    // (jack_dead_clients.h): none of ours is called meanwhile, and none
    // opens while the audio device's ended client may still be read.
    const std::unique_lock<std::shared_mutex> opening = holdJackOpens();
    if (!jackOpensAllowed()) return nullptr;
    jack_status_t status{};
    self->mClient = jack_client_open("orvane-midi-hotswap", JackNoStartServer, &status);
    if (!self->mClient) return nullptr;
    jack_on_shutdown(self->mClient, &JackWatchClient::onShutdown, self.get());
    jack_set_port_registration_callback(self->mClient, &JackWatchClient::onRegistration, self.get());
    jack_set_port_rename_callback(self->mClient, &JackWatchClient::onRename, self.get());
    if (jack_activate(self->mClient) != 0) return nullptr;  // the destructor closes the client
    return self;
  }

  [[nodiscard]] bool alive() const { return mLife.alive(); }

 private:
  static void onRegistration(jack_port_id_t, int, void* self) { static_cast<JackWatchClient*>(self)->mOnEvent(); }
  // The server is gone: its ports with it, which a rescan then finds.
  static void onShutdown(void* self) {
    auto* watcher = static_cast<JackWatchClient*>(self);
    watcher->mLife.ended();
    watcher->mOnEvent();
  }
  static void onRename(jack_port_id_t, const char*, const char*, void* self) {
    static_cast<JackWatchClient*>(self)->mOnEvent();
  }

  std::function<void()> mOnEvent;
  jack_client_t* mClient = nullptr;
  JackClientLife mLife;  // from before the open
};

// The client died with its server, or none served when the watcher began;
// renew() opens one once a server of the name serves (a user started or
// restarted it), as nothing else would tell of the new server's ports.
class JackWatcher final : public MidiDeviceWatcher {
 public:
  explicit JackWatcher(std::function<void()> onEvent) : mOnEvent(std::move(onEvent)) {}
  // Closed unless a client of the process heard an end since it opened:
  // then libjack may have freed it under us (jack_dead_clients.h), and a
  // close read freed memory. The client has no ports; a kept one goes with
  // the process.
  ~JackWatcher() override { letGoOfJackClient(mClient); }

  bool renew() override {
    if (mClient && mClient->alive()) return false;
    return renewDeadJackClient(
        mClient, [onEvent = mOnEvent] { return JackWatchClient::open(onEvent); },
        [](auto& held) { letGoOfJackClient(held); });
  }

 private:
  std::function<void()> mOnEvent;
  std::unique_ptr<JackWatchClient> mClient;  // none until a server admitted one
};

// ALSA has a sequencer announce port, but a poll of the port lists needs no
// second client and sees the same changes within a second.
class PollingWatcher final : public MidiDeviceWatcher {
 public:
  explicit PollingWatcher(std::function<void()> onEvent)
      : mPorts(openMidiPorts("orvane-midi-hotswap")), mOnEvent(std::move(onEvent)) {}
  ~PollingWatcher() override {
    if (!mThread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mWake.notify_all();
    mThread.join();
  }

  [[nodiscard]] ThreadStart start() {
    return startThread(mThread, "ov-midi-poll", [this] { run(); });
  }

 private:
  using Lists = std::pair<std::optional<std::vector<MidiPortInfo>>, std::optional<std::vector<MidiPortInfo>>>;
  Lists lists() { return {mPorts->list(MidiDirection::Input), mPorts->list(MidiDirection::Output)}; }

  void run() {
    Lists last = lists();
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mWake.wait_for(lock, std::chrono::seconds(1), [this] { return mStop; })) {
      lock.unlock();
      Lists now = lists();
      if (now != last) mOnEvent();
      last = std::move(now);
      lock.lock();
    }
  }

  std::unique_ptr<MidiPorts> mPorts;
  std::function<void()> mOnEvent;
  std::mutex mMutex;
  std::condition_variable mWake;
  bool mStop = false;
  std::thread mThread;
};

}  // namespace

std::unique_ptr<MidiDeviceWatcher> MidiDeviceWatcher::start(MidiBackend backend, std::function<void()> onEvent) {
  switch (backend) {
    case MidiBackend::Jack: {
      // Without a server now, the receiver's renew() opens the client once
      // one serves.
      auto watcher = std::make_unique<JackWatcher>(std::move(onEvent));
      (void)watcher->renew();
      return watcher;
    }
    case MidiBackend::Alsa: {
      auto watcher = std::make_unique<PollingWatcher>(std::move(onEvent));
      if (const ThreadStart started = watcher->start(); !started) {
        hostLog("[midi] no thread to watch the ALSA ports: %s\n", started.reason().c_str());
        return nullptr;
      }
      return watcher;
    }
    case MidiBackend::None: break;
  }
  return nullptr;
}

}  // namespace orvane::platform
