// What the "/orvane/" and "/clock/" handlers share besides the argument
// reader (osc/src/osc/control_args.h): the check that a control message may
// be read, and building a reply in a fixed buffer.
#pragma once

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/runtime/osc_egress.h"
#include "osc/src/osc/control_args.h"

namespace orvane {

// The longest name an "/orvane/" or "/clock/" command takes where a reply
// echoes it, at once or later (a device, driver or peer name, a sink, a Link
// Audio peer or channel): each such row gives it as its bound of texts, and
// each reply that echoes names is sized for names of this length.
inline constexpr uint32_t kLongestEchoedName = 255;

// True when the bytes are one OSC message whose every argument lies inside
// it. oscpack alone does not check that a blob stays inside its message, so
// a message goes to oscpack only after this check.
[[nodiscard]] bool isWellFormedControlMessage(const uint8_t* bytes, uint32_t length);

// One reply, built in a buffer of the caller's: the address first, then the
// arguments streamed into args(), then send(). A reply that outgrows the
// buffer throws oscpack's OutOfBufferMemoryException before anything is sent.
class ControlReply {
 public:
  ControlReply(char* buffer, size_t size, const char* address) : mStream(buffer, size) {
    mStream << osc::BeginMessage(address);
  }
  // In the buffer the command's row bounds (ControlCommandFacts::answerBytes).
  ControlReply(std::span<char> buffer, const char* address) : ControlReply(buffer.data(), buffer.size(), address) {}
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
