// Tells when MIDI devices may have come or gone: a bare event for every
// change the back end reports. Under JACK a client of its own (named
// "orvane-midi-hotswap", started only when a server runs, and by renew()
// once one serves after the start or a restart) reports every port registered,
// unregistered or renamed; under ALSA a thread lists the
// ports about once a second and reports when the lists differ. The event
// carries nothing: the receiver rescans.
//
//   auto watcher = platform::MidiDeviceWatcher::start(backend, [&] { channel.post(); });
//   watcher.reset();  // no event follows once this returns
//
// The callback runs on the back end's thread; it must only post.
#pragma once

#include <functional>
#include <memory>

#include "platform/midi_ports.h"

namespace orvane::platform {

class MidiDeviceWatcher {
 public:
  // None when the back end offers no way to watch (no back end, or the
  // watcher cannot be set up; a polling thread the system will not make is
  // said in a line). A JACK watcher is made without a server too.
  static std::unique_ptr<MidiDeviceWatcher> start(MidiBackend backend, std::function<void()> onEvent);
  virtual ~MidiDeviceWatcher() = default;

  // For the receiver's thread to call now and then, never at once with the
  // destructor. A watcher whose means of watching went away with the back
  // end's server (a JACK client dies with its server), or never had one (no
  // server served at its start), takes a new one when a server of the name
  // serves and returns true: the receiver rescans then, as the new server's
  // ports came with no event. False otherwise.
  virtual bool renew() { return false; }
};

}  // namespace orvane::platform
