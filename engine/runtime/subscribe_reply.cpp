#include "engine/runtime/subscribe_reply.h"

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <optional>
#include <span>

#include "osc/src/osc/osc_decoder.h"

namespace orvane {
namespace {

constexpr size_t kReplyBytes = 96;
constexpr uint32_t kLargestOscPacket = 0x7FFFFFFCu;  // oscpack's limit on element sizes

}  // namespace

void sendSubscribeReply(OscEgress* egress, uint32_t clientId, const uint8_t* request, uint32_t size,
                        const char* replyAddress) {
  if (!egress || !request || !replyAddress || size > kLargestOscPacket) return;
  // oscpack does not check that a blob lies inside the message: a hostile
  // blob size sends its parser far outside the packet. The codec's decoder
  // checks every argument's bounds, so only what it accepts reaches oscpack.
  if (!osc::osc_decode_message(std::span(request, size))) return;
  try {
    const ::osc::ReceivedMessage message(::osc::ReceivedPacket(reinterpret_cast<const char*>(request),
                                                               static_cast<::osc::osc_bundle_element_size_t>(size)));
    std::optional<int32_t> id;
    for (auto a = message.ArgumentsBegin(); a != message.ArgumentsEnd(); ++a)
      if (a->IsInt32()) id = a->AsInt32Unchecked();
    if (!id) return;
    char buffer[kReplyBytes];
    ::osc::OutboundPacketStream reply(buffer, sizeof buffer);
    reply << ::osc::BeginMessage(replyAddress) << static_cast<::osc::int32>(*id) << ::osc::EndMessage;
    (void)egress->reply(clientId, reinterpret_cast<const uint8_t*>(reply.Data()), static_cast<uint32_t>(reply.Size()));
  } catch (const ::osc::Exception&) {
    // Malformed request, or a reply address too long for the buffer: no reply.
  }
}

}  // namespace orvane
