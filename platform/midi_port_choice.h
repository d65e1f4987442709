// The MIDI port layer's back end, chosen once as the layer is made
// (midi_ports.h says how): above the layers it chooses among.
#pragma once

#include <memory>
#include <string>

#include "platform/midi_ports.h"

namespace orvane::platform {

// clientName names our client on the back end chosen.
[[nodiscard]] std::unique_ptr<MidiPorts> openMidiPorts(const std::string& clientName);

}  // namespace orvane::platform
