// An audio device type for tests whose devices call back on a thread of
// their own, paced like a real device (one buffer per buffer period), and
// that a test can stall: the thread keeps running but stops calling back, as
// a hung driver does.
//
//   auto control = std::make_shared<orvane::test::TickingControl>();
//   auto manager = std::make_unique<orvane::test::FakeDeviceManager>();
//   manager->addType(std::make_unique<orvane::test::TickingDeviceType>(
//       "Ticking", std::vector<orvane::test::FakeDeviceSpec>{{"Speakers", 2, 1}}, control));
//   ...
//   control->stalled = true;   // no more callbacks until cleared
//
// Input channel 0 carries the device's running frame number (0, 1, 2, ...
// as floats; exact below 2^24), the other inputs silence, so a test can tell
// which device frames reached a file and whether any went missing. Header-
// only; needs JUCE (orvane::juce).
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_audio_devices.h"

namespace orvane::test {

struct TickingControl {
  std::atomic<bool> stalled{false};
  // Calls back again at once instead of once per buffer period, so that a
  // callback is nearly always in progress (for races with the host).
  std::atomic<bool> flood{false};
  std::atomic<uint64_t> callbacks{0};  // callbacks completed
  std::atomic<uint64_t> frames{0};     // frames of the callbacks completed
  std::atomic<int> opened{0};          // devices opened with this control
};

class TickingDevice : public juce::AudioIODevice {
 public:
  TickingDevice(const juce::String& name, const juce::String& type, const FakeDeviceSpec& spec,
                std::shared_ptr<TickingControl> control)
      : juce::AudioIODevice(name, type), mSpec(spec), mControl(std::move(control)) {}
  ~TickingDevice() override { close(); }

  juce::StringArray getOutputChannelNames() override { return names("out", mSpec.outputs); }
  juce::StringArray getInputChannelNames() override { return names("in", mSpec.inputs); }
  juce::Array<double> getAvailableSampleRates() override {
    juce::Array<double> a;
    for (double r : mSpec.rates) a.add(r);
    return a;
  }
  juce::Array<int> getAvailableBufferSizes() override {
    juce::Array<int> a;
    for (int s : mSpec.bufferSizes) a.add(s);
    return a;
  }
  int getDefaultBufferSize() override { return mSpec.bufferSizes.empty() ? 256 : mSpec.bufferSizes.front(); }
  juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate,
                    int bufferSize) override {
    close();
    mActiveInputs = inputs;
    mActiveInputs.setRange(mSpec.inputs, 64, false);
    mActiveOutputs = outputs;
    mActiveOutputs.setRange(mSpec.outputs, 64, false);
    if (mSpec.connectedOutputs >= 0) mActiveOutputs.setRange(mSpec.connectedOutputs, 64, false);
    mRate = rate > 0 ? rate : (mSpec.rates.empty() ? 48000.0 : mSpec.rates.back());
    mBuffer = bufferSize > 0 ? bufferSize : getDefaultBufferSize();
    mOpen = true;
    ++mControl->opened;
    return {};
  }
  void close() override {
    stop();
    mOpen = false;
  }
  bool isOpen() override { return mOpen; }
  void start(juce::AudioIODeviceCallback* callback) override {
    stop();
    if (callback == nullptr) return;
    callback->audioDeviceAboutToStart(this);
    mCallback = callback;
    mQuit = false;
    mThread = std::thread([this] { run(); });
  }
  void stop() override {
    if (!mThread.joinable()) return;
    mQuit = true;
    mThread.join();
    if (mCallback) mCallback->audioDeviceStopped();
    mCallback = nullptr;
  }
  bool isPlaying() override { return mThread.joinable(); }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return mBuffer; }
  double getCurrentSampleRate() override { return mRate; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return mActiveOutputs; }
  juce::BigInteger getActiveInputChannels() const override { return mActiveInputs; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

 private:
  static juce::StringArray names(const char* prefix, int n) {
    juce::StringArray list;
    for (int i = 0; i < n; ++i) list.add(juce::String(prefix) + " " + juce::String(i + 1));
    return list;
  }

  void run() {
    const int numIn = mActiveInputs.countNumberOfSetBits();
    const int numOut = mActiveOutputs.countNumberOfSetBits();
    std::vector<std::vector<float>> in(static_cast<size_t>(numIn), std::vector<float>(static_cast<size_t>(mBuffer)));
    std::vector<std::vector<float>> out(static_cast<size_t>(numOut), std::vector<float>(static_cast<size_t>(mBuffer)));
    std::vector<const float*> inPtrs;
    std::vector<float*> outPtrs;
    for (auto& c : in) inPtrs.push_back(c.data());
    for (auto& c : out) outPtrs.push_back(c.data());
    const auto period = std::chrono::duration<double>(mBuffer / mRate);
    auto next = std::chrono::steady_clock::now();
    uint64_t frame = 0;
    while (!mQuit) {
      const bool stalled = mControl->stalled;
      // A device that calls back again after a stall plays on from then; it
      // does not make up the callbacks it missed in a burst.
      if (stalled) next = std::chrono::steady_clock::now();
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      if (!stalled) {
        for (int i = 0; i < mBuffer; ++i) {
          if (numIn > 0) in[0][static_cast<size_t>(i)] = static_cast<float>(frame + static_cast<uint64_t>(i));
          for (int c = 1; c < numIn; ++c) in[static_cast<size_t>(c)][static_cast<size_t>(i)] = 0.f;
        }
        mCallback->audioDeviceIOCallbackWithContext(inPtrs.data(), numIn, outPtrs.data(), numOut, mBuffer, {});
        frame += static_cast<uint64_t>(mBuffer);
        mControl->frames += static_cast<uint64_t>(mBuffer);
        ++mControl->callbacks;
      }
      if (mControl->flood) {
        next = std::chrono::steady_clock::now();
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_until(next);
      }
    }
  }

  FakeDeviceSpec mSpec;
  std::shared_ptr<TickingControl> mControl;
  juce::BigInteger mActiveInputs, mActiveOutputs;
  double mRate = 48000.0;
  int mBuffer = 256;
  bool mOpen = false;
  juce::AudioIODeviceCallback* mCallback = nullptr;
  std::atomic<bool> mQuit{false};
  std::thread mThread;
};

class TickingDeviceType : public juce::AudioIODeviceType {
 public:
  TickingDeviceType(const juce::String& name, std::vector<FakeDeviceSpec> devices,
                    std::shared_ptr<TickingControl> control)
      : juce::AudioIODeviceType(name), mDevices(std::move(devices)), mControl(std::move(control)) {}
  void scanForDevices() override {}
  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    juce::StringArray list;
    for (const auto& d : mDevices)
      if (wantInputNames ? d.inputs > 0 : d.outputs > 0) list.add(d.name);
    return list;
  }
  int getDefaultDeviceIndex(bool) const override { return 0; }
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    return device ? getDeviceNames(asInput).indexOf(device->getName()) : -1;
  }
  // One device carries both directions, so that a default setup opens the
  // device's own inputs beside its outputs.
  bool hasSeparateInputsAndOutputs() const override { return false; }
  juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override {
    const juce::String name = outputName.isNotEmpty() ? outputName : inputName;
    for (const auto& d : mDevices)
      if (name == juce::String(d.name)) return new TickingDevice(name, getTypeName(), d, mControl);
    return nullptr;
  }

 private:
  std::vector<FakeDeviceSpec> mDevices;
  std::shared_ptr<TickingControl> mControl;
};

}  // namespace orvane::test
