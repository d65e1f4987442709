// Helpers of the boot tests: configurations that boot fast, device managers
// whose devices tick on their own thread (fixtures/ticking_audio_device.h), a
// log of the engine's debug-text lines, and checks of stderr line order.
//
//   std::vector<std::shared_ptr<test::TickingControl>> controls;
//   EngineConfig config = test::BootConfig();
//   config.deviceManagerFactory = test::TickingFactory("Ticking", {{"Speakers", 2, 0}}, &controls);
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/orvane_engine.h"
#include "fixtures/fake_audio_devices.h"
#include "fixtures/ticking_audio_device.h"

namespace orvane::test {

// Small World numbers; no shared segment; a device unless the test says
// headless.
inline EngineConfig BootConfig() {
  EngineConfig c;
  c.udpPort = 0;
  c.numBuffers = 16;
  c.maxNodes = 64;
  c.maxGraphDefs = 16;
  c.maxWireBuffers = 16;
  c.numAudioBuses = 32;
  c.numControlBuses = 64;
  c.realTimeMemoryKB = 2048;
  c.numRGens = 4;
  return c;
}

// A port of this process only (the segment is named after it; no socket is
// opened), so that tests running in parallel never share a segment.
inline int UniquePort(int k) { return 100000 + static_cast<int>(::getpid()) * 8 + k; }

inline bool SegmentExists(int port) { return ::access(("/dev/shm/Orvane_" + std::to_string(port)).c_str(), F_OK) == 0; }

// The threads of the process, less the two that stay for the rest of it once
// started: the gamepad service's worker (the engine starts that service) and
// the console writer (the first log line starts it).
inline size_t ThreadCount() {
  // ThreadSanitizer starts a helper thread of its own with the process's
  // first thread, which would count as the engine's: make it start first.
  // Joined is not yet gone: the kernel lists a thread for a moment after
  // its join returns, which would count it here.
  static const bool helperStarted = [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = ::gettid(); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }();
  (void)helperStarted;
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "orvane-gamepad" && name != "ov-console") ++n;
    }
    closedir(d);
  }
  return n;
}

// The count once the threads just joined have gone: read until it is at
// most `atMost`, for at most five seconds (a thread that was never joined
// stays, and the count read last is returned).
inline size_t ThreadCountOnceJoined(size_t atMost) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t n = ThreadCount();
  while (n > atMost && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = ThreadCount();
  }
  return n;
}

// A device manager factory: each call makes a manager with one ticking
// device type over the devices, with a control of its own appended to
// controls (so a test can stall the first device and see the second tick).
inline std::function<std::unique_ptr<juce::AudioDeviceManager>()> TickingFactory(
    const std::string& typeName, std::vector<FakeDeviceSpec> devices,
    std::vector<std::shared_ptr<TickingControl>>* controls, std::mutex* controlsMutex = nullptr) {
  return [=] {
    auto control = std::make_shared<TickingControl>();
    {
      std::unique_lock<std::mutex> lock;
      if (controlsMutex) lock = std::unique_lock<std::mutex>(*controlsMutex);
      if (controls) controls->push_back(control);
    }
    auto manager = std::make_unique<FakeDeviceManager>();
    manager->addType(std::make_unique<TickingDeviceType>(typeName, devices, control));
    return std::unique_ptr<juce::AudioDeviceManager>(std::move(manager));
  };
}

// The lines the engine's log sink received ("/orvane/debug" texts).
class TextLog {
 public:
  OrvaneEngine::LogSink sink() {
    return [this](const std::string& line) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
      }
      mChanged.notify_all();
    };
  }
  // The first line containing text, or empty (waits at most timeout).
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mMutex);
    std::string found;
    mChanged.wait_for(lock, timeout, [&] {
      for (const std::string& l : mLines)
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string t;
    for (const std::string& l : mLines) t += l + "\n";
    return t;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
};

// Every line appears in text, each after the one before.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "missing (or out of order): " << line << "\nin:\n" << text;
      return;
    }
    at = found + line.size();
  }
}

// Waits (at most 5 s, pumping the message loop) until done holds.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

}  // namespace orvane::test
