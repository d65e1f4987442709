#include "platform/midi_port_choice.h"

#include <cstdlib>
#include <cstring>

#include "platform/midi_ports_jack.h"

namespace orvane::platform {

std::unique_ptr<MidiPorts> openMidiPorts(const std::string& clientName) {
  const char* forced = std::getenv("ORVANE_MIDI_API");
  if (forced && std::strcmp(forced, "none") == 0) return openNoMidiPorts();
  const bool jackOnly = forced && std::strcmp(forced, "jack") == 0;
  if (!jackOnly)
    if (auto ports = openAlsaMidiPorts(clientName)) return ports;
  // Without the server's socket libjack is not called at all: a machine
  // without JACK never loads it. A server started later is found by a
  // later list.
  return openJackMidiPorts(clientName);
}

}  // namespace orvane::platform
