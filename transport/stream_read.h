// How a stream client's packet was sent, as its connection's reader saw it
// (osc-net reads a connection ahead of what the engine takes): when the
// reader read the bytes that completed it, on the clock clients' time tags
// are on, and where the IN ring stood then, which names the World it was
// sent to. Unknown (the default) for a packet the program makes itself (the
// sync behind an ended client's last command): it counts from when it is
// handed on.
#pragma once

#include "engine/runtime/in_record_place.h"
#include "engine/services/packet_came.h"

namespace orvane {

struct StreamRead {
  PacketCame came{};
  InPlace place{};
};

}  // namespace orvane
