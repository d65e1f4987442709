#include "engine/host/control/control_args.h"

#include <span>

#include "osc/src/osc/osc_decoder.h"

namespace orvane {

bool isWellFormedControlMessage(const uint8_t* bytes, uint32_t length) {
  return bytes != nullptr && osc_codec::osc_is_exact_message(std::span(bytes, length));
}

std::optional<std::string> ControlArgs::text() {
  if (!nextIs(osc::STRING_TYPE_TAG)) return std::nullopt;
  return std::string((mNext++)->AsStringUnchecked());
}

std::optional<float> ControlArgs::float32() {
  if (!nextIs(osc::FLOAT_TYPE_TAG)) return std::nullopt;
  return (mNext++)->AsFloatUnchecked();
}

std::optional<int32_t> ControlArgs::int32() {
  if (!nextIs(osc::INT32_TYPE_TAG)) return std::nullopt;
  return (mNext++)->AsInt32Unchecked();
}

std::optional<int32_t> lastInt32Argument(const osc::ReceivedMessage& message) {
  std::optional<int32_t> last;
  for (auto a = message.ArgumentsBegin(); a != message.ArgumentsEnd(); ++a)
    last = a->TypeTag() == osc::INT32_TYPE_TAG ? std::optional<int32_t>(a->AsInt32Unchecked()) : std::nullopt;
  return last;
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
