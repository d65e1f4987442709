// The kind word of an OUT or notify-ring record: which transport operation
// delivers it. OUT-ring records use Reply (a client's reply), Broadcast
// (source 0), NotifyOthers (a broadcast whose source already had the packet
// as a reply) and the two words of the notify fan-out; the notify ring uses
// the rest. A value outside the table is delivered as a broadcast. The ring's
// kOutKind words (ring.h) are these values.
#pragma once

#include <cstdint>

namespace orvane {

enum class EgressKind : uint32_t {
  Reply = 0,         // IOscTransport::sendReply (source, ..., false)
  NotifySource = 1,  // IOscTransport::sendReply (source, ..., true)
  Broadcast = 2,     // IOscTransport::broadcast (Topic::Notify, ..., kNoClient)
  Clock = 3,         // IOscTransport::broadcast (Topic::Clock, ...)
  Midi = 4,          // IOscTransport::broadcast (Topic::Midi, ...)
  Gamepad = 5,       // IOscTransport::broadcast (Topic::Gamepad, ...)
  Osc = 6,           // IOscTransport::broadcast (Topic::Osc, ...)
  NotifyOthers = 7,  // IOscTransport::broadcast (Topic::Notify, ..., source)
  // A notification for every client registered with "notify" (the World's
  // list), written once however many there are; the reader hands it to each
  // client on the list the last NotifyList record gave.
  NotifyClients = 8,
  // The World's list of notified clients, whole: a count word, then that many
  // client ids (32-bit words, the ring's byte order).
  NotifyList = 9,
  // An answer owed to a client for a command of its own that was never
  // performed (a cold switch's "/fail"): IOscTransport::sendOwed.
  Owed = 10,
};

}  // namespace orvane
