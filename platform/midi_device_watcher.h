// Tells when MIDI devices may have come or gone: a bare event for every
// change the back end reports. Under JACK a client of its own (named
// "orvane-midi-hotswap", started only when a server runs) reports every
// port registered, unregistered or renamed; under ALSA a thread lists the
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
  // said in a line).
  static std::unique_ptr<MidiDeviceWatcher> start(MidiBackend backend, std::function<void()> onEvent);
  virtual ~MidiDeviceWatcher() = default;
};

}  // namespace orvane::platform
