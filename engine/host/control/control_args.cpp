/*
 * Checks control messages before they are read, and ends and sends the replies ControlReply
 * builds. Both send and notify end the message themselves, so a reply object serves for one
 * sending.
 */
#include "engine/host/control/control_args.h"

#include <span>

#include "osc/src/osc/osc_decoder.h"

namespace orvane {

bool isWellFormedControlMessage(const uint8_t* bytes, uint32_t length) {
  // The null test comes first, so the decoder is not given a null pointer.
  return bytes != nullptr && osc_codec::osc_is_exact_message(std::span(bytes, length));
}

osc::OutboundPacketStream& ControlReply::finish() { return mStream << osc::EndMessage; }

void ControlReply::send(OscEgress& egress, uint32_t clientId) {
  finish();
  (void)egress.reply(clientId, reinterpret_cast<const uint8_t*>(mStream.Data()), static_cast<uint32_t>(mStream.Size()));
}

void ControlReply::notify(OscEgress& egress, uint32_t clientId) {
  finish();
  (void)egress.notifySource(clientId, reinterpret_cast<const uint8_t*>(mStream.Data()),
                            static_cast<uint32_t>(mStream.Size()));
}

}  // namespace orvane
