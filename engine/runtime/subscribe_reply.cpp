#include "engine/runtime/subscribe_reply.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"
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
  std::optional<osc_codec::DecodedOscMessage> message = osc_codec::osc_decode_message(std::span(request, size));
  // A text that is not UTF-8 among the arguments does not cost the client
  // its acknowledgement: the id is an integer, read as it came.
  if (!message)
    if (std::optional<osc_codec::OscTextNotUtf8> fault = osc_codec::osc_find_text_not_utf8(std::span(request, size)))
      message = std::move(fault->message);
  if (!message) return;
  std::optional<int32_t> id;
  for (const osc_codec::OscArg& a : message->args)
    if (a.kind() == osc_codec::OscKind::Int32) id = a.asInt32();
  if (!id) return;
  const osc_codec::OscArg args[] = {osc_codec::OscArg::int32(*id)};
  const std::vector<uint8_t> reply = osc_codec::osc_encode_message(replyAddress, args);
  // A reply address too long for the buffer: no reply.
  if (reply.size() > kReplyBytes) return;
  (void)egress->reply(clientId, reply.data(), static_cast<uint32_t>(reply.size()));
}

}  // namespace orvane
