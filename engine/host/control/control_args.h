// What the "/orvane/" and "/clock/" handlers share: parsing a control
// message, reading its optional arguments by position, and building a reply
// in a fixed buffer.
//
// Arguments are read in order and every field is optional: a field takes the
// next unread argument only when its type tag is the field's own ('s', 'f'
// or 'i'); otherwise the field keeps its default and that argument is
// offered to the next field. Nothing is converted: an 'i' never fills a
// float field, an 'f' never an integer one.
//
//   ControlArgs args(message);
//   const std::string output = args.text().value_or("");
//   const float rate = args.float32().value_or(0.f);
#pragma once

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/runtime/osc_egress.h"

namespace orvane {

// True when the bytes are one OSC message whose every argument lies inside
// it. oscpack alone does not check that a blob stays inside its message, so
// a message goes to oscpack only after this check.
[[nodiscard]] bool isWellFormedControlMessage(const uint8_t* bytes, uint32_t length);

class ControlArgs {
 public:
  explicit ControlArgs(const osc::ReceivedMessage& message)
      : mNext(message.ArgumentsBegin()), mEnd(message.ArgumentsEnd()) {}

  // The next unread argument when it is a string, a 32-bit float or a
  // 32-bit integer; nothing (and the argument stays unread) otherwise.
  std::optional<std::string> text();
  std::optional<float> float32();
  std::optional<int32_t> int32();

 private:
  bool nextIs(char tag) const { return mNext != mEnd && mNext->TypeTag() == tag; }

  osc::ReceivedMessageArgumentIterator mNext;
  osc::ReceivedMessageArgumentIterator mEnd;
};

// The request id: the last argument, when it is a 32-bit integer.
[[nodiscard]] std::optional<int32_t> lastInt32Argument(const osc::ReceivedMessage& message);

// One reply, built in a buffer of the caller's: the address first, then the
// arguments streamed into args(), then send(). A reply that outgrows the
// buffer throws oscpack's OutOfBufferMemoryException before anything is sent.
class ControlReply {
 public:
  ControlReply(char* buffer, size_t size, const char* address) : mStream(buffer, size) {
    mStream << osc::BeginMessage(address);
  }
  osc::OutboundPacketStream& args() { return mStream; }
  // Ends the message and hands it to the client with OscEgress::reply.
  void send(OscEgress& egress, uint32_t clientId);
  // Ends the message and hands it over as a clock notification
  // (OscEgress::notifySource).
  void notify(OscEgress& egress, uint32_t clientId);

 private:
  osc::OutboundPacketStream& finish();

  osc::OutboundPacketStream mStream;
};

}  // namespace orvane
