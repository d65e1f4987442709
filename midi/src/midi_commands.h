// The "/midi/" commands the service runs: channel and system messages to
// output ports, raw bytes, clock ticks, clock following per input, opening
// and closing ports, the port lists and a rescan. Address matching is exact;
// a command with a missing or ill-typed argument does nothing at all.
#pragma once

#include "midi/src/midi_callbacks.h"
#include "midi/src/midi_devices.h"
#include "midi/src/midi_input.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::midi {

void run_midi_command(const MidiOutlet& outlet, MidiDevices& devices, ClockIgnoreSet& ignored,
                      const osc_codec::DecodedOscMessage& message);

}  // namespace orvane::midi
