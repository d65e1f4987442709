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
  Broadcast = 2,     // IOscTransport::broadcast (Topic::Notify, ..., kNoClient)
  Clock = 3,         // IOscTransport::broadcast (Topic::Clock, ...)
  Midi = 4,          // IOscTransport::broadcast (Topic::Midi, ...)
  Gamepad = 5,       // IOscTransport::broadcast (Topic::Gamepad, ...)
  Osc = 6,           // IOscTransport::broadcast (Topic::Osc, ...)
  NotifyOthers = 7,  // IOscTransport::broadcast (Topic::Notify, ..., source)
};

}  // namespace orvane
