#include "engine/host/devices/jack_device_opens.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <utility>

#include "engine/host/devices/device_vocabulary.h"
#include "platform/device_server_call.h"
#include "platform/host_log.h"
#include "platform/jack_dead_clients.h"

namespace orvane {
namespace {

thread_local bool tHolding = false;
// Set on the thread that runs changeDeviceType, for its length.
thread_local bool tChangingDeviceType = false;

// The ended device whose end was noted last. Noted once, by whichever
// hears it first (JACK's notice, or a hold that finds it ended): a second
// note would make the clients opened anew since the first count as gone too.
std::atomic<juce::AudioIODevice*> gNotedEnd{nullptr};

void noteEndOnce(juce::AudioIODevice* ended) {
  if (gNotedEnd.exchange(ended) == ended) return;
  platform::noteJackServerEnded();
  platform::hostLog(
      "[device] JACK ended the audio device's client: the other JACK clients of the process are "
      "opened anew\n");
}

void noteEndOf(juce::AudioIODevice* current) {
  if (current == nullptr) return;
  if (!jackEndedDeviceClient(current)) {
    gNotedEnd.store(nullptr);  // a device that plays is never the ended one
    return;
  }
  noteEndOnce(current);
}

}  // namespace

JackOpensHeld::JackOpensHeld(juce::AudioIODevice* current) : mOwns(!tHolding) {
  if (mOwns) {
    platform::holdJackOpens().release();  // let go of in the destructor
    tHolding = true;
  }
  noteEndOf(current);
}

JackOpensHeld::~JackOpensHeld() {
  if (!mOwns) return;
  tHolding = false;
  platform::jackOpenLock().unlock();
}

void holdJackOpensForMessageThread() {
  platform::setJackQueuedWork({[](std::function<void()> task) {
                                 return juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
                                        juce::MessageManager::callAsync(std::move(task));
                               },
                               [] { return juce::MessageManager::existsAndIsCurrentThread(); }});
}

void closeManagerDevice(juce::AudioDeviceManager& manager) {
  juce::AudioIODevice* device = manager.getCurrentAudioDevice();
  manager.closeAudioDevice();
  // Deleted with it: the ended device's queued work, and what it kept of
  // its client.
  if (device != nullptr && gNotedEnd.compare_exchange_strong(device, nullptr)) platform::endedAudioDeviceGone();
}

void noteStopHeard(juce::AudioIODevice* device) {
  // The program stops a device on the message thread or in a device call;
  // a stop heard on another thread that leaves a JACK device stopped is
  // JUCE's close on JACK's notice that it ended the device's client.
  if (juce::MessageManager::existsAndIsCurrentThread() || platform::onDeviceCallThread()) return;
  if (jackEndedDeviceClient(device)) noteEndOnce(device);
}

bool jackEndedDeviceClient(juce::AudioIODevice* device) {
  return device != nullptr && device->getTypeName() == kJackDriver && (!device->isOpen() || !device->isPlaying());
}

void changeDeviceType(juce::AudioDeviceManager& manager, const juce::String& type, bool treatAsChosenDevice) {
  // Only a device that is open is closed under the hold: a call abandoned
  // on a server that does not answer may keep the hold (a boot's scan that
  // a quit gave up), and a boot, which has none open, goes on without it.
  if (juce::AudioIODevice* current = manager.getCurrentAudioDevice();
      current != nullptr && manager.getCurrentAudioDeviceType() != type) {
    const JackOpensHeld held(current);
    closeManagerDevice(manager);
  }
  // The new driver's default device, which JUCE's change opens, is left to
  // the caller, who opens the device it wants with its own setup.
  struct Changing {
    const bool was = std::exchange(tChangingDeviceType, true);
    ~Changing() { tChangingDeviceType = was; }
  } const changing;
  manager.setCurrentAudioDeviceType(type, treatAsChosenDevice);
}

bool changingDeviceType() { return tChangingDeviceType; }

void noteEndedDevice(juce::AudioIODevice* current) {
  // Only a JACK device's end is noted; and while a call abandoned on its
  // server may keep the hold, no scan or probe is made that would need it.
  if (current == nullptr || current->getTypeName() != kJackDriver || !platform::deviceServerAnswering()) return;
  const JackOpensHeld noted(current);
}

void ClosedUnderHold::operator()(juce::AudioIODevice* device) const {
  if (device == nullptr) return;
  if (device->getTypeName() != kJackDriver) {
    delete device;
    return;
  }
  const JackOpensHeld held(nullptr);
  delete device;
}

ProbedDevice probeDevice(juce::AudioIODeviceType& type, const juce::String& output, const juce::String& input,
                         juce::AudioIODevice* current) {
  noteEndedDevice(current);
  return ProbedDevice(type.createDevice(output, input));
}

}  // namespace orvane
