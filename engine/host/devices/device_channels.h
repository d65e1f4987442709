// The channel counts the World is built with after a device change.
//
// They come from the channels the device was opened with (the device
// manager's setup, within the channels the device has), never from the
// device's active channels: a JACK device recounts those from its port
// connections, on the message thread, and a count read while the ports
// are still connecting is short (a stereo device read as one output).
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>

namespace orvane {

// The outputs (or inputs) the open device was asked for and has; 0 when
// the setup names no device on that side.
inline int32_t openedChannelCount(const juce::AudioDeviceManager& manager, juce::AudioIODevice& device, bool isInput) {
  const juce::AudioDeviceManager::AudioDeviceSetup setup = manager.getAudioDeviceSetup();
  if ((isInput ? setup.inputDeviceName : setup.outputDeviceName).isEmpty()) return 0;
  const juce::BigInteger& wanted = isInput ? setup.inputChannels : setup.outputChannels;
  const int available = (isInput ? device.getInputChannelNames() : device.getOutputChannelNames()).size();
  int32_t count = 0;
  for (int i = 0; i < available; ++i)
    if (wanted[i]) ++count;
  return count;
}

}  // namespace orvane
