#include "platform/midi_device_watcher.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_log.h"
#include "platform/jack_dead_clients.h"
#include "platform/thread_start.h"

namespace orvane::platform {

namespace {

class JackWatcher final : public MidiDeviceWatcher {
 public:
  explicit JackWatcher(std::function<void()> onEvent) : mOnEvent(std::move(onEvent)) {}
  ~JackWatcher() override {
    // A client whose server went away crashes libjack when deactivated or
    // closed: it is left as it is.
    if (!mClient) return;
    if (!mAlive.load()) {
      keepUntilExit(mClient);
      return;
    }
    jack_deactivate(mClient);
    jack_client_close(mClient);
  }

  bool start() {
    jack_status_t status{};
    mClient = jack_client_open("orvane-midi-hotswap", JackNoStartServer, &status);
    if (!mClient) return false;
    jack_on_shutdown(mClient, &JackWatcher::onShutdown, this);
    jack_set_port_registration_callback(mClient, &JackWatcher::onRegistration, this);
    jack_set_port_rename_callback(mClient, &JackWatcher::onRename, this);
    return jack_activate(mClient) == 0;
  }

 private:
  static void onRegistration(jack_port_id_t, int, void* self) { static_cast<JackWatcher*>(self)->mOnEvent(); }
  // The server is gone: its ports with it, which a rescan then finds.
  static void onShutdown(void* self) {
    auto* watcher = static_cast<JackWatcher*>(self);
    watcher->mAlive.store(false);
    watcher->mOnEvent();
  }
  static void onRename(jack_port_id_t, const char*, const char*, void* self) {
    static_cast<JackWatcher*>(self)->mOnEvent();
  }

  std::function<void()> mOnEvent;
  jack_client_t* mClient = nullptr;
  std::atomic<bool> mAlive{true};
};

// ALSA has a sequencer announce port, but a poll of the port lists needs no
// second client and sees the same changes within a second.
class PollingWatcher final : public MidiDeviceWatcher {
 public:
  explicit PollingWatcher(std::function<void()> onEvent)
      : mPorts(MidiPorts::open("orvane-midi-hotswap")), mOnEvent(std::move(onEvent)) {}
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
      auto watcher = std::make_unique<JackWatcher>(std::move(onEvent));
      if (!watcher->start()) return nullptr;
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
