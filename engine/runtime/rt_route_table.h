// The route table the audio thread reads: one installed at a time, read
// with one atomic load per packet. Whoever routes a packet or weighs what
// its route answers asks for it here.
#pragma once

#include "engine/runtime/prefix_route_table.h"

namespace orvane {

// Installs the table (none withdraws it).
void engine_set_rt_route_table(const PrefixRouteTable* table);
const PrefixRouteTable* engine_rt_route_table();
// Withdraws the table only while it is the one installed (compare and swap),
// so that an engine shutting down leaves another engine's table in place.
void engine_withdraw_rt_route_table(const PrefixRouteTable* table);

}  // namespace orvane
