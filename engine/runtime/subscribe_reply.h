// The acknowledgement of a "/.../notify/subscribe" request, shared by the
// control components that keep subscriber lists.
#pragma once

#include <cstdint>

#include "engine/runtime/osc_egress.h"

namespace orvane {

// Sends replyAddress with one int32, the request's id, to the client with
// OscEgress::reply. The id is the last int32 argument of the request wherever
// it stands, a text that is not UTF-8 among them too; a request without one,
// a malformed request (empty, not a
// multiple of four bytes, truncated, or an argument outside the message), a
// missing egress or a reply that does not fit 96 bytes send nothing.
// Callable from any thread but the audio thread.
void sendSubscribeReply(OscEgress* egress, uint32_t clientId, const uint8_t* request, uint32_t size,
                        const char* replyAddress);

}  // namespace orvane
