// The JACK back end of the MIDI port layer (platform/midi_ports.h).
//
// Every port we open lives on one client of ours, made with the layer (or
// by the first list or open that finds a server serving, when none did
// then) and closed with it; opening or closing a device takes or gives back
// a port on that client and nothing else. A server that goes away takes the
// client with it: a list or an open that finds a server of the name serving
// again makes a new client in its place, and the ports of the dead one say
// they are lost (their holder closes them). The same goes for a client the
// server threw out while it serves on (a client of ours starved past its
// time-out), and for one opened before any client of the process heard such
// an end, which libjack frees at the next open of any client
// (jack_dead_clients.h): it is never called again. A port that lost the
// connection it was opened with (its peer left, maybe to come back under
// its name) says so, from the graph, and its holder opens it again. Clients are not opened and closed
// per device because libjack keeps one table of wait objects per process,
// indexed by the server's client slot, and every client of the process
// clears the slot of a client that left when it hears of the leave: a
// device client closed and another opened at once takes the same slot, and
// a late notice to any other client of ours (a listing client, the hot-plug
// watcher, the audio device) unmapped the new client's wait object under
// its process thread, which crashed the program now and then on a loaded
// machine when a MIDI input was closed while a controller played.
//
// What is sent to an output goes to JACK's process thread through a queue of
// the port's; a thread of the client's own ("ov-midi-out") fills the queues
// from what waits, so that a sender never waits for a cycle, and refuses at
// once what the outputs of a server that stalled are given, until it runs
// again (the output pump in the source file says how). An output that
// closes first lets what it was sent go to the cycles, within the pump's
// bound; what it still holds is refused, and told. A port opened or closed
// on a server that does not answer waits for it (the caller's thread, which
// must not serve clients); once that has lasted the pump's bound, the
// server has stalled as for a send.
//
// A closed port stays registered, without connections, and the next open of
// its direction and name takes it again (a new one is registered only when
// none is spare): libjack walks the client's list of its ports on its own
// thread after every change of the graph (anyone's, as latency is
// recomputed), and an unregister takes the port out of that list with no
// lock, so a port unregistered during such a walk let that thread follow a
// freed node, which crashed the program now and then on a loaded machine.
// A port registered is linked in whole at the end of that list, which a
// walk sees or does not; the ports go with the client at its close, when
// libjack has stopped that thread. So the ports of ours are as many as were
// ever open at once.
//
// The client's process callback reads a table of the open ports that we own;
// a port leaves that table, and the cycle under way (if any) ends, before
// what its callback reaches is destroyed, and an input's before it is
// disconnected. An output stays in the table, its buffer cleared every
// cycle, until its disconnection has reached the graph: JACK would hand a
// buffer that no cycle clears to the peer again in every cycle. A cycle that
// has not ended within two seconds, or a server that went away, leaves the
// port and its state in place until the process ends.
#pragma once

#include <memory>
#include <string>

#include "platform/midi_ports.h"

namespace orvane::platform {

// The layer over the JACK server JACK_DEFAULT_SERVER names, its client
// named clientName (JACK adds a suffix when that name is taken). While no
// server admits the client every list is empty and nothing opens; each
// list and open looks for the server again (by its socket first, so
// libjack is not asked while none runs). Never starts a server.
[[nodiscard]] std::unique_ptr<MidiPorts> openJackMidiPorts(const std::string& clientName);

}  // namespace orvane::platform
