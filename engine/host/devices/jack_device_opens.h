// The device layer's calls that may open a client of a JACK server: JUCE's
// JACK device opens one of its own, and each scan of the JACK driver opens
// and closes one more. Any open of a client of the process may be the one
// after which libjack frees every other client of it, the MIDI bridge's and
// the hot-plug watcher's among them (platform/jack_dead_clients.h). So each
// such call is made while a JackOpensHeld stands on its thread: it holds
// the lock every call into a client of ours holds, so that none runs on a
// client being freed, and before anything opens it notes the end of a JACK
// device of ours whose client JACK ended, so that those clients are never
// called again and their holders open new ones.
//
//   const JackOpensHeld held(manager.getCurrentAudioDevice());
//   manager.setAudioDeviceSetup(setup, true);  // may open a JACK client
//
// A hold on a thread that holds one already adds nothing, so a call that
// holds may call another that does. It waits while a call into a client of
// ours runs, or an open of ours (which a server that does not answer may
// hold: the device layer's calls are bounded, see device_manager_call.h).
// A driver's scans and probes take it on their own call's thread
// (server_device_types.h): a thread that is not a device call's holds
// none while it asks a driver for them, or the call would wait for it.
// After a JACK end a hold never waits for the process's opens to be
// allowed again (platform/jack_dead_clients.h): it is taken on the message
// thread or on a call it waits on, and a driver's call that would open a
// client then is not made.
#pragma once

#include <memory>

namespace juce {
class AudioIODevice;
class AudioDeviceManager;
class AudioIODeviceType;
class String;
}  // namespace juce

namespace orvane {

class JackOpensHeld {
 public:
  // current: the device open in the manager the call works on, if any.
  explicit JackOpensHeld(juce::AudioIODevice* current);
  ~JackOpensHeld();
  JackOpensHeld(const JackOpensHeld&) = delete;
  JackOpensHeld& operator=(const JackOpensHeld&) = delete;

 private:
  bool mOwns;
};

// Whether the device is a JACK device whose client JACK ended (its server
// went away or threw it out). JUCE's device closes itself on the notice, and
// stops first: a device of ours that is open but not playing is such a one,
// since a change of ours that stops it closes it within the same call.
[[nodiscard]] bool jackEndedDeviceClient(juce::AudioIODevice* device);

// A stop of the device the audio callback heard, on whatever thread
// (juce_audio_callback.h). JUCE closes its JACK device from JACK's own
// thread when JACK ends the device's client, and libjack may then free
// every other client of the process at the next open: the end is noted at
// once, so that the MIDI bridge's and the watcher's clients are not called
// again, rather than at the device layer's next call, which an open of
// the watcher's may come before.
void noteStopHeard(juce::AudioIODevice* device);

// Names JUCE's message thread as the one whose queued work a JACK end
// holds the process's client opens back for (platform/jack_dead_clients.h):
// JUCE's JACK device queues its port updates there. Once, before a client
// of the process opens; again changes nothing.
void holdJackOpensForMessageThread();

// manager.closeAudioDevice, made under a hold. When the device closed is
// the ended JACK device, the process's JACK clients may open again at once
// (platform/jack_dead_clients.h): the work it queued went with it.
void closeManagerDevice(juce::AudioDeviceManager& manager);

// manager.setCurrentAudioDeviceType, which closes the device (under a
// hold). The caller then opens the device it wants: a server's driver
// (JACK's) offers no device while the change runs, so the change opens
// none of its own, which the caller's open would deactivate and activate
// again at once. Other drivers open their default device, as JUCE's
// change does.
void changeDeviceType(juce::AudioDeviceManager& manager, const juce::String& type, bool treatAsChosenDevice);

// Whether this thread is within changeDeviceType: a server's driver lists
// and makes no device then (server_device_types.h).
[[nodiscard]] bool changingDeviceType();

// Notes the end of the open JACK device (current, if any) as a hold does,
// holding only for the note: a thread that asks a driver for a scan or a
// probe notes it first. Nothing while a device call abandoned on its
// server has not returned (it may keep the hold; no scan is made then).
void noteEndedDevice(juce::AudioIODevice* current);

// A device made unopened to read what it offers; it closes its client
// under a hold when it goes. current: the device open in the manager, whose
// end is noted before the probe opens a client.
struct ClosedUnderHold {
  void operator()(juce::AudioIODevice* device) const;
};
using ProbedDevice = std::unique_ptr<juce::AudioIODevice, ClosedUnderHold>;
[[nodiscard]] ProbedDevice probeDevice(juce::AudioIODeviceType& type, const juce::String& output,
                                       const juce::String& input, juce::AudioIODevice* current = nullptr);

}  // namespace orvane
