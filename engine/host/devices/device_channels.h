// The channels a device was opened with, which the World is built with after
// a device change.
//
// They are the masks the session asked the device manager for, within the
// channels the device has. The manager's own setup cannot tell: after every
// open, and whenever a device reports a change, it rewrites its masks from
// the device's active channels, and a JACK device recounts those from its
// port connections, which reach the graph a cycle or more after they are
// made. Read while the ports are still connecting, a stereo device counts as
// one output, and a setup read back and applied again would open it so.
// Every open therefore goes through here, which remembers what it asked.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>

namespace orvane {

class OpenedChannels {
 public:
  using Setup = juce::AudioDeviceManager::AudioDeviceSetup;

  // manager.setAudioDeviceSetup(setup, true).
  juce::String open(juce::AudioDeviceManager& manager, const Setup& setup);
  // manager.initialiseWithDefaultDevices(inputs, outputs).
  juce::String openDefaults(juce::AudioDeviceManager& manager, int inputs, int outputs);
  // manager.initialise(inputs, outputs, …, &preferred): the default devices'
  // channels on the devices `preferred` names.
  juce::String openPreferred(juce::AudioDeviceManager& manager, int inputs, int outputs, const Setup& preferred);

  // The manager's setup asking for the channels the device was opened with,
  // to change its rate or devices and apply it again (through open).
  [[nodiscard]] Setup setupOf(const juce::AudioDeviceManager& manager) const;

  // The outputs (or inputs) the device was opened with that `device` has;
  // until an open went through here, the ones it reports active.
  [[nodiscard]] int32_t count(juce::AudioIODevice& device, bool isInput) const;

 private:
  // As the manager fills a setup's masks before it opens it: a side naming
  // no device gets none, a side asking for the default channels the first
  // `defaultInputs` / `defaultOutputs` (else the count asked before).
  void remember(const Setup& setup, int defaultInputs, int defaultOutputs);

  juce::BigInteger mInputs, mOutputs;
  bool mKnown = false;
};

}  // namespace orvane
