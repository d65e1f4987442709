// The "/midi/" commands the service runs: channel and system messages to
// output ports, raw bytes, clock ticks, clock following per input, opening
// and closing ports, the port lists and a rescan, each a row of one table
// (with the beat clock and the subscriptions, which the engine's side of the
// bridge serves). Address matching is exact; a command with a missing or
// ill-typed argument does nothing at all. The rows are the control side's
// door's too: it answers an address no row takes, and a text that is not
// UTF-8 where the command reads one, before a message comes here.
// Sends, clock settings and the port list are made on the caller's thread;
// opening, closing and rescanning are handed to the port-change thread,
// which sends "/midi/ports" to the subscribers once each is done.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "midi/src/midi_callbacks.h"
#include "midi/src/midi_devices.h"
#include "midi/src/midi_input.h"
#include "midi/src/port_changes.h"
#include "osc/src/osc/control_command_row.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::midi {

// requester: whom the outlet's answer of a command answered later reaches.
void run_midi_command(const MidiOutlet& outlet, const std::shared_ptr<MidiDevices>& devices, PortChanges& changes,
                      ClockIgnoreSet& ignored, const osc_codec::DecodedOscMessage& message, uint32_t requester = 0);

// The rows of the "/midi/" command table, for the command reference.
[[nodiscard]] std::vector<ControlCommandFacts> midi_commands();

}  // namespace orvane::midi
