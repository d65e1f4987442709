#include "engine/runtime/subscribe_reply.h"

#include <osc/OscOutboundPacketStream.h>

#include <optional>
#include <span>

#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {
namespace {

constexpr size_t kReplyBytes = 96;

}  // namespace

void sendSubscribeReply(OscEgress* egress, uint32_t clientId, const uint8_t* request, uint32_t size,
                        const char* replyAddress) {
  if (!egress || !request || !replyAddress || size == 0 || size % 4 != 0 || size > osc_codec::kLargestPacket) return;
  // The request is read with the codec's decoder alone: oscpack does not
  // check that a blob lies inside the message, and it reads past the packet
  // on some argument lists the decoder accepts.
  const auto message = osc_codec::osc_decode_message(std::span(request, size));
  if (!message) return;
  std::optional<int32_t> id;
  for (const osc_codec::OscArg& a : message->args)
    if (a.kind() == osc_codec::OscKind::Int32) id = a.asInt32();
  if (!id) return;
  try {
    char buffer[kReplyBytes];
    osc::OutboundPacketStream reply(buffer, sizeof buffer);
    reply << osc::BeginMessage(replyAddress) << static_cast<osc::int32>(*id) << osc::EndMessage;
    (void)egress->reply(clientId, reinterpret_cast<const uint8_t*>(reply.Data()), static_cast<uint32_t>(reply.Size()));
  } catch (const osc::Exception&) {
    // Malformed request, or a reply address too long for the buffer: no reply.
  }
}

}  // namespace orvane
