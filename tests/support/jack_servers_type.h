// A "JACK" device type whose devices are whole JACK servers: device
// "jackA" is the "system" client of one dummy server, "jackB" that of
// another, so that a test can switch the engine from one server to the
// other (JUCE's own JACK type only sees the server JACK_DEFAULT_SERVER
// names when it scans).
//
//   test::JackDummyServer a("orvane_a"), b("orvane_b", 44100);
//   manager->addType(std::make_unique<test::JackServersType>(
//       std::vector<test::JackServer>{{"jackA", a.name()}, {"jackB", b.name()}}));
//
// Each device is JUCE's JACK device, made while JACK_DEFAULT_SERVER names
// its server, behind a proxy that carries the name the test gave it.
// Header-only; needs JUCE (orvane::juce) built with JACK.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

struct JackServer {
  std::string device;  // the name the engine sees
  std::string server;  // the JACK server's name
};

class JackServerDevice : public juce::AudioIODevice {
 public:
  JackServerDevice(const juce::String& name, std::unique_ptr<juce::AudioIODeviceType> type,
                   std::unique_ptr<juce::AudioIODevice> inner)
      : juce::AudioIODevice(name, "JACK"), mType(std::move(type)), mInner(std::move(inner)) {}
  ~JackServerDevice() override { mInner.reset(); }  // before the type it reports to

  juce::StringArray getOutputChannelNames() override { return mInner->getOutputChannelNames(); }
  juce::StringArray getInputChannelNames() override { return mInner->getInputChannelNames(); }
  juce::Array<double> getAvailableSampleRates() override { return mInner->getAvailableSampleRates(); }
  juce::Array<int> getAvailableBufferSizes() override { return mInner->getAvailableBufferSizes(); }
  int getDefaultBufferSize() override { return mInner->getDefaultBufferSize(); }
  juce::String open(const juce::BigInteger& in, const juce::BigInteger& out, double rate, int size) override {
    return mInner->open(in, out, rate, size);
  }
  void close() override { mInner->close(); }
  bool isOpen() override { return mInner->isOpen(); }
  void start(juce::AudioIODeviceCallback* callback) override { mInner->start(callback); }
  void stop() override { mInner->stop(); }
  bool isPlaying() override { return mInner->isPlaying(); }
  juce::String getLastError() override { return mInner->getLastError(); }
  int getCurrentBufferSizeSamples() override { return mInner->getCurrentBufferSizeSamples(); }
  double getCurrentSampleRate() override { return mInner->getCurrentSampleRate(); }
  int getCurrentBitDepth() override { return mInner->getCurrentBitDepth(); }
  juce::BigInteger getActiveOutputChannels() const override { return mInner->getActiveOutputChannels(); }
  juce::BigInteger getActiveInputChannels() const override { return mInner->getActiveInputChannels(); }
  int getOutputLatencyInSamples() override { return mInner->getOutputLatencyInSamples(); }
  int getInputLatencyInSamples() override { return mInner->getInputLatencyInSamples(); }

 private:
  std::unique_ptr<juce::AudioIODeviceType> mType;
  std::unique_ptr<juce::AudioIODevice> mInner;
};

class JackServersType : public juce::AudioIODeviceType {
 public:
  explicit JackServersType(std::vector<JackServer> servers)
      : juce::AudioIODeviceType("JACK"), mServers(std::move(servers)) {}
  void scanForDevices() override {}
  juce::StringArray getDeviceNames(bool) const override {
    juce::StringArray names;
    for (const JackServer& s : mServers) names.add(s.device);
    return names;
  }
  int getDefaultDeviceIndex(bool) const override { return 0; }
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    return device ? getDeviceNames(asInput).indexOf(device->getName()) : -1;
  }
  bool hasSeparateInputsAndOutputs() const override { return false; }
  juce::AudioIODevice* createDevice(const juce::String& output, const juce::String& input) override {
    const juce::String name = output.isNotEmpty() ? output : input;
    for (const JackServer& s : mServers) {
      if (name != juce::String(s.device)) continue;
      // The JACK client opens when the device is made, on the server named now.
      ::setenv("JACK_DEFAULT_SERVER", s.server.c_str(), 1);
      std::unique_ptr<juce::AudioIODeviceType> type(juce::AudioIODeviceType::createAudioIODeviceType_JACK());
      if (!type) return nullptr;
      type->scanForDevices();
      std::unique_ptr<juce::AudioIODevice> inner(type->createDevice("system", "system"));
      if (!inner) return nullptr;
      return new JackServerDevice(name, std::move(type), std::move(inner));
    }
    return nullptr;
  }

 private:
  std::vector<JackServer> mServers;
};

}  // namespace orvane::test
