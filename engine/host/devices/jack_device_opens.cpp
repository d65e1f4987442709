#include "engine/host/devices/jack_device_opens.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include "engine/host/devices/device_vocabulary.h"
#include "platform/host_log.h"
#include "platform/jack_dead_clients.h"

namespace orvane {
namespace {

thread_local bool tHolding = false;

// The ended device whose end was noted last; read and written under the
// lock. Noted once: a second note would make the clients opened anew since
// the first count as gone too.
juce::AudioIODevice* gNotedEnd = nullptr;

void noteEndOf(juce::AudioIODevice* current) {
  if (current == nullptr) return;
  if (!jackEndedDeviceClient(current)) {
    gNotedEnd = nullptr;  // a device that plays is never the ended one
    return;
  }
  if (current == gNotedEnd) return;
  gNotedEnd = current;
  platform::noteJackServerEnded();
  platform::hostLog(
      "[device] JACK ended the audio device's client: the other JACK clients of the process are "
      "opened anew\n");
}

}  // namespace

JackOpensHeld::JackOpensHeld(juce::AudioIODevice* current) : mOwns(!tHolding) {
  if (mOwns) {
    platform::jackOpenLock().lock();
    tHolding = true;
  }
  noteEndOf(current);
}

JackOpensHeld::~JackOpensHeld() {
  if (!mOwns) return;
  tHolding = false;
  platform::jackOpenLock().unlock();
}

bool jackEndedDeviceClient(juce::AudioIODevice* device) {
  return device != nullptr && device->getTypeName() == kJackDriver && (!device->isOpen() || !device->isPlaying());
}

void changeDeviceType(juce::AudioDeviceManager& manager, const juce::String& type, bool treatAsChosenDevice) {
  const JackOpensHeld held(manager.getCurrentAudioDevice());
  manager.setCurrentAudioDeviceType(type, treatAsChosenDevice);
}

}  // namespace orvane
