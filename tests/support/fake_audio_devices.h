// Audio device types for tests of the engine host, under any driver name
// ("DirectSound" and "ASIO" included, so the engine's name-keyed rules run on
// a machine that has neither).
//
//   auto stats = std::make_shared<orvane::test::FakeTypeStats>();
//   orvane::test::FakeDeviceManager manager;
//   manager.addFake("DirectSound", {{"Speakers", 2, 0}}, {{"Mic", 0, 2}}, stats);
//   // manager.getAvailableDeviceTypes() now holds exactly the fakes added.
//
// A fake device opens at once (no thread, no callbacks), reports the rate and
// buffer size it was opened with and the channels it was asked for, and its
// type counts scans and device creations so that tests can tell a probe from
// a cached answer. Header-only; needs JUCE (orvane::juce) and a message
// manager on the test thread (juce::ScopedJuceInitialiser_GUI).
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

struct FakeDeviceSpec {
  std::string name;
  int outputs = 2;
  int inputs = 0;
  std::vector<double> rates = {44100.0, 48000.0};
  std::vector<int> bufferSizes = {256, 512};
  // A ticking device given a count reports no more outputs active than that,
  // as a JACK device does while the connections of its ports are still on
  // their way to the graph; -1: every output it was opened with.
  int connectedOutputs = -1;
};

struct FakeTypeStats {
  int scans = 0;
  std::map<std::string, int> created;  // device creations by device name
};

class FakeDevice : public juce::AudioIODevice {
 public:
  FakeDevice(const juce::String& name, const juce::String& type, const FakeDeviceSpec* output,
             const FakeDeviceSpec* input)
      : juce::AudioIODevice(name, type) {
    const FakeDeviceSpec* rates = output ? output : input;
    if (rates) {
      mRates = rates->rates;
      mSizes = rates->bufferSizes;
    }
    mOutputs = output ? output->outputs : 0;
    mInputs = input ? input->inputs : 0;
  }
  juce::StringArray getOutputChannelNames() override { return channelNames("out", mOutputs); }
  juce::StringArray getInputChannelNames() override { return channelNames("in", mInputs); }
  juce::Array<double> getAvailableSampleRates() override {
    juce::Array<double> a;
    for (double r : mRates) a.add(r);
    return a;
  }
  juce::Array<int> getAvailableBufferSizes() override {
    juce::Array<int> a;
    for (int s : mSizes) a.add(s);
    return a;
  }
  int getDefaultBufferSize() override { return mSizes.empty() ? 256 : mSizes.front(); }
  juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate,
                    int bufferSize) override {
    mActiveInputs = inputs;
    mActiveOutputs = outputs;
    mRate = rate;
    mBuffer = bufferSize;
    mOpen = true;
    return {};
  }
  void close() override { mOpen = false; }
  bool isOpen() override { return mOpen; }
  void start(juce::AudioIODeviceCallback* callback) override {
    mCallback = callback;
    if (mCallback) mCallback->audioDeviceAboutToStart(this);
  }
  void stop() override {
    if (mCallback) mCallback->audioDeviceStopped();
    mCallback = nullptr;
  }
  bool isPlaying() override { return mCallback != nullptr; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return mBuffer; }
  double getCurrentSampleRate() override { return mRate; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return mActiveOutputs; }
  juce::BigInteger getActiveInputChannels() const override { return mActiveInputs; }
  int getOutputLatencyInSamples() override { return 11; }
  int getInputLatencyInSamples() override { return 7; }

 private:
  static juce::StringArray channelNames(const char* prefix, int n) {
    juce::StringArray names;
    for (int i = 0; i < n; ++i) names.add(juce::String(prefix) + " " + juce::String(i + 1));
    return names;
  }
  std::vector<double> mRates;
  std::vector<int> mSizes;
  int mOutputs = 0, mInputs = 0;
  juce::BigInteger mActiveInputs, mActiveOutputs;
  double mRate = 0.0;
  int mBuffer = 0;
  bool mOpen = false;
  juce::AudioIODeviceCallback* mCallback = nullptr;
};

// outputs and inputs are the type's two device lists. A type whose inputs
// and outputs are one device (like ASIO) is given combined = true: a device
// created for an output then also reports that device's inputs.
class FakeDeviceType : public juce::AudioIODeviceType {
 public:
  FakeDeviceType(const juce::String& name, std::vector<FakeDeviceSpec> outputs, std::vector<FakeDeviceSpec> inputs,
                 std::shared_ptr<FakeTypeStats> stats, bool combined = false)
      : juce::AudioIODeviceType(name),
        mOutputs(std::move(outputs)),
        mInputs(std::move(inputs)),
        mStats(std::move(stats)),
        mCombined(combined) {}
  void scanForDevices() override { ++mStats->scans; }
  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    juce::StringArray names;
    for (const auto& d : wantInputNames ? mInputs : mOutputs) names.add(d.name);
    return names;
  }
  int getDefaultDeviceIndex(bool) const override { return 0; }
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    return device ? getDeviceNames(asInput).indexOf(device->getName()) : -1;
  }
  bool hasSeparateInputsAndOutputs() const override { return !mCombined; }
  juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override {
    const FakeDeviceSpec* out = find(mOutputs, outputName);
    const FakeDeviceSpec* in = find(mInputs, inputName);
    if (mCombined && out && !in) in = find(mInputs, outputName);
    if (!out && !in) return nullptr;
    const juce::String name = out ? outputName : inputName;
    ++mStats->created[name.toStdString()];
    return new FakeDevice(name, getTypeName(), out, in);
  }

 private:
  static const FakeDeviceSpec* find(const std::vector<FakeDeviceSpec>& list, const juce::String& name) {
    if (name.isEmpty()) return nullptr;
    for (const auto& d : list)
      if (name == juce::String(d.name)) return &d;
    return nullptr;
  }
  std::vector<FakeDeviceSpec> mOutputs, mInputs;
  std::shared_ptr<FakeTypeStats> mStats;
  bool mCombined;
};

// A device manager whose device types are exactly the ones a test adds
// (before the manager is first used), instead of the machine's own.
class FakeDeviceManager : public juce::AudioDeviceManager {
 public:
  void addFake(const juce::String& name, std::vector<FakeDeviceSpec> outputs, std::vector<FakeDeviceSpec> inputs,
               std::shared_ptr<FakeTypeStats> stats, bool combined = false) {
    mPending.push_back(
        std::make_unique<FakeDeviceType>(name, std::move(outputs), std::move(inputs), std::move(stats), combined));
  }
  // Any type of the device layer (for example JACK), taking ownership.
  void addType(std::unique_ptr<juce::AudioIODeviceType> type) { mPending.push_back(std::move(type)); }

  // Makes the type current and opens the named devices with the given rate,
  // buffer size and channel counts. Returns the device layer's error text.
  juce::String open(const juce::String& type, const juce::String& output, const juce::String& input, double rate,
                    int bufferSize, int numInputs, int numOutputs) {
    (void)getAvailableDeviceTypes();  // creates the types, which choosing one needs
    setCurrentAudioDeviceType(type, true);
    AudioDeviceSetup setup;
    setup.outputDeviceName = output;
    setup.inputDeviceName = input;
    setup.sampleRate = rate;
    setup.bufferSize = bufferSize;
    setup.useDefaultInputChannels = false;
    setup.useDefaultOutputChannels = false;
    setup.inputChannels.setRange(0, numInputs, true);
    setup.outputChannels.setRange(0, numOutputs, true);
    return setAudioDeviceSetup(setup, true);
  }

  void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override {
    for (auto& t : mPending) types.add(t.release());
    mPending.clear();
  }

 private:
  std::vector<std::unique_ptr<juce::AudioIODeviceType>> mPending;
};

}  // namespace orvane::test
