// The engine's audio callback as JUCE's device layer calls it: forwards the
// device's start, stop and buffers to EngineAudioCallback (see there for what
// a callback does), describing the device from JUCE's AudioIODevice.
//
// Header-only, so that the engine runtime library itself needs no JUCE (the
// fuzz build has none); link orvane_engine_runtime_juce to use it.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <utility>

#include "engine/runtime/engine_audio_callback.h"

namespace orvane {

class JuceAudioCallback final : public juce::AudioIODeviceCallback, public EngineAudioCallback {
 public:
  JuceAudioCallback() = default;
  ~JuceAudioCallback() override = default;

  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                        int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context) override {
    processDeviceBuffer(inputs, numInputs, outputs, numOutputs, numSamples, context.hostTimeNs);
  }

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    mDevice.store(device);
    if (device != nullptr) deviceAboutToStart(describe(*device));
  }

  void audioDeviceStopped() override {
    if (mStopHeard) mStopHeard(mDevice.load());
    deviceStopped();
  }

  // Told the device the callback last started with at each stop, on the
  // thread that stops it (the device layer's, or the driver's own when the
  // device ends under it). Set before any device starts.
  void setStopHeard(std::function<void(juce::AudioIODevice*)> heard) { mStopHeard = std::move(heard); }

  void audioDeviceError(const juce::String&) override {}

  // What the callback takes from a device when it starts.
  static DeviceStartInfo describe(juce::AudioIODevice& device) {
    DeviceStartInfo info;
    info.sampleRate = device.getCurrentSampleRate();
    info.bufferSize = device.getCurrentBufferSizeSamples();
    const juce::BigInteger activeOut = device.getActiveOutputChannels();
    const juce::BigInteger activeIn = device.getActiveInputChannels();
    info.activeOutputs = activeOut.countNumberOfSetBits();
    info.activeInputs = activeIn.countNumberOfSetBits();
    info.outputLatency = device.getOutputLatencyInSamples();
    info.inputLatency = device.getInputLatencyInSamples();
    info.name = device.getName().toStdString();
    info.typeName = device.getTypeName().toStdString();
    const juce::StringArray names = device.getOutputChannelNames();
    for (int i = 0; i < names.size(); ++i) info.outputChannels.push_back({names[i].toStdString(), activeOut[i]});
    return info;
  }

 private:
  std::atomic<juce::AudioIODevice*> mDevice{nullptr};
  std::function<void(juce::AudioIODevice*)> mStopHeard;
};

}  // namespace orvane
