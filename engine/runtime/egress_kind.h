// The kind word of a notify-ring record: which transport operation delivers
// it. OUT-ring records use Reply (a client's reply), Broadcast (source 0) and
// NotifyOthers (a broadcast whose source already had the packet as a reply).
// A value outside the table is delivered as a broadcast.
#pragma once

#include <cstdint>

namespace orvane {

enum class EgressKind : uint32_t {
  Reply = 0,         // IOscTransport::sendReply (source, ..., false)
  NotifySource = 1,  // IOscTransport::sendReply (source, ..., true)
  Broadcast = 2,     // IOscTransport::broadcastNotify
  Clock = 3,         // IOscTransport::broadcastClock
  Midi = 4,          // IOscTransport::broadcastMidi
  Gamepad = 5,       // IOscTransport::broadcastGamepad
  Osc = 6,           // IOscTransport::broadcastOsc
  NotifyOthers = 7,  // IOscTransport::broadcastNotifyExcept (source, ...)
};

}  // namespace orvane
