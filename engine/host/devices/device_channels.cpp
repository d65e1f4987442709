#include "engine/host/devices/device_channels.h"

namespace orvane {

juce::String OpenedChannels::open(juce::AudioDeviceManager& manager, const Setup& setup) {
  juce::String error = manager.setAudioDeviceSetup(setup, true);
  if (error.isEmpty()) remember(setup, -1, -1);
  return error;
}

juce::String OpenedChannels::openDefaults(juce::AudioDeviceManager& manager, int inputs, int outputs) {
  juce::String error = manager.initialiseWithDefaultDevices(inputs, outputs);
  // The manager chose the devices and asks for their default channels; its
  // setup's flags say which sides it opened so.
  if (error.isEmpty()) remember(manager.getAudioDeviceSetup(), inputs, outputs);
  return error;
}

juce::String OpenedChannels::openPreferred(juce::AudioDeviceManager& manager, int inputs, int outputs,
                                           const Setup& preferred) {
  juce::String error = manager.initialise(inputs, outputs, nullptr, false, {}, &preferred);
  if (error.isEmpty()) remember(manager.getAudioDeviceSetup(), inputs, outputs);
  return error;
}

OpenedChannels::Setup OpenedChannels::setupOf(const juce::AudioDeviceManager& manager) const {
  Setup setup = manager.getAudioDeviceSetup();
  if (!mKnown) return setup;
  // A side on its default channels the manager fills afresh when the setup
  // is applied; left so, an unchanged setup still compares equal and the
  // manager does not reopen the device for it.
  if (!setup.useDefaultInputChannels) setup.inputChannels = mInputs;
  if (!setup.useDefaultOutputChannels) setup.outputChannels = mOutputs;
  return setup;
}

int32_t OpenedChannels::count(juce::AudioIODevice& device, bool isInput) const {
  if (!mKnown)
    return (isInput ? device.getActiveInputChannels() : device.getActiveOutputChannels()).countNumberOfSetBits();
  const juce::BigInteger& asked = isInput ? mInputs : mOutputs;
  const int available = (isInput ? device.getInputChannelNames() : device.getOutputChannelNames()).size();
  int32_t n = 0;
  for (int i = 0; i < available; ++i)
    if (asked[i]) ++n;
  return n;
}

void OpenedChannels::remember(const Setup& setup, int defaultInputs, int defaultOutputs) {
  auto asked = [](const juce::String& device, const juce::BigInteger& channels, bool useDefault, int defaults,
                  const juce::BigInteger& before) {
    if (device.isEmpty()) return juce::BigInteger();
    if (!useDefault) return channels;
    if (defaults < 0) return before;
    juce::BigInteger mask;
    mask.setRange(0, defaults, true);
    return mask;
  };
  mInputs = asked(setup.inputDeviceName, setup.inputChannels, setup.useDefaultInputChannels, defaultInputs, mInputs);
  mOutputs =
      asked(setup.outputDeviceName, setup.outputChannels, setup.useDefaultOutputChannels, defaultOutputs, mOutputs);
  mKnown = true;
}

}  // namespace orvane
