#include "engine/runtime/osc_egress.h"

#include <stdexcept>

#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "platform/host_log.h"
#include "server/packet_writer.h"

namespace orvane {
namespace {

constexpr size_t kSetupMessageBytes = 256;
constexpr size_t kStateChangeMessageBytes = 512;

const uint8_t* bytes_of(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// OUT-ring records carry these kind words and are delivered here.
static_assert(kOutKindReply == static_cast<uint32_t>(EgressKind::Reply));
static_assert(kOutKindNoSource == static_cast<uint32_t>(EgressKind::Broadcast));
static_assert(kOutKindNotifyOthers == static_cast<uint32_t>(EgressKind::NotifyOthers));

}  // namespace

bool OscEgress::send(EgressKind kind, uint32_t sourceId, const uint8_t* packet, uint32_t length) {
  return write_notify_ring(static_cast<uint32_t>(kind), sourceId, packet, length);
}

bool OscEgress::reply(uint32_t sourceId, const uint8_t* packet, uint32_t length) {
  return send(EgressKind::Reply, sourceId, packet, length);
}
bool OscEgress::notifySource(uint32_t sourceId, const uint8_t* packet, uint32_t length) {
  return send(EgressKind::NotifySource, sourceId, packet, length);
}
bool OscEgress::broadcast(const uint8_t* packet, uint32_t length) {
  return send(EgressKind::Broadcast, 0, packet, length);
}
bool OscEgress::sendClock(const uint8_t* packet, uint32_t length) { return send(EgressKind::Clock, 0, packet, length); }
bool OscEgress::sendMidi(const uint8_t* packet, uint32_t length) { return send(EgressKind::Midi, 0, packet, length); }
bool OscEgress::sendGamepad(const uint8_t* packet, uint32_t length) {
  return send(EgressKind::Gamepad, 0, packet, length);
}
bool OscEgress::sendOsc(const uint8_t* packet, uint32_t length) { return send(EgressKind::Osc, 0, packet, length); }

bool OscEgress::broadcastDebugText(const char* text, uint32_t length) {
  if (!text) return false;
  uint8_t msg[kDebugMessageMaxBytes];
  const uint32_t size = build_debug_text_message(msg, text, length);
  return broadcast(msg, size);
}

bool OscEgress::broadcastSetup(int32_t a, int32_t b, int32_t c) {
  if (!hasNotifySubscribers()) return false;
  char buffer[kSetupMessageBytes];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/orvane/setup");
  w.addString(",iii");
  w.addInt32(a);
  w.addInt32(b);
  w.addInt32(c);
  return broadcast(bytes_of(w.data()), static_cast<uint32_t>(w.size()));
}

bool OscEgress::buildStateChange(char* buffer, size_t capacity, const char* from, const char* to, uint32_t* size) {
  try {
    PacketWriter w(buffer, capacity);
    w.addString("/orvane/statechange");
    w.addString(",ss");
    w.addString(from ? from : "");
    w.addString(to ? to : "");
    *size = static_cast<uint32_t>(w.size());
    return true;
  } catch (const std::runtime_error&) {
    return false;  // the states do not fit the message buffer
  }
}

bool OscEgress::broadcastStateChange(const char* from, const char* to) {
  if (!hasNotifySubscribers()) return false;
  char buffer[kStateChangeMessageBytes];
  uint32_t size;
  return buildStateChange(buffer, sizeof buffer, from, to, &size) && broadcast(bytes_of(buffer), size);
}

bool OscEgress::sendStateChange(uint32_t sourceId, const char* from, const char* to) {
  char buffer[kStateChangeMessageBytes];
  uint32_t size;
  return buildStateChange(buffer, sizeof buffer, from, to, &size) && reply(sourceId, bytes_of(buffer), size);
}

bool OscEgress::hasNotifySubscribers() { return mTransport && mTransport->hasNotifySubscribers(); }
bool OscEgress::subscribeNotify(uint32_t id) { return mTransport && mTransport->subscribeNotify(id); }
void OscEgress::addReportSubscriber(int32_t port) {
  if (mTransport) mTransport->subscribeNotifyPort(port);
}
void OscEgress::unsubscribeNotify(uint32_t id) {
  if (mTransport) mTransport->unsubscribeNotify(id);
}
void OscEgress::clearNotifySubscribers() {
  if (mTransport) mTransport->clearNotifySubscribers();
}
bool OscEgress::subscribeClock(uint32_t id) { return mTransport && mTransport->subscribeClock(id); }
void OscEgress::unsubscribeClock(uint32_t id) {
  if (mTransport) mTransport->unsubscribeClock(id);
}
bool OscEgress::subscribeMidi(uint32_t id) { return mTransport && mTransport->subscribeMidi(id); }
void OscEgress::unsubscribeMidi(uint32_t id) {
  if (mTransport) mTransport->unsubscribeMidi(id);
}
bool OscEgress::subscribeGamepad(uint32_t id) { return mTransport && mTransport->subscribeGamepad(id); }
void OscEgress::unsubscribeGamepad(uint32_t id) {
  if (mTransport) mTransport->unsubscribeGamepad(id);
}
bool OscEgress::subscribeOsc(uint32_t id) { return mTransport && mTransport->subscribeOsc(id); }
void OscEgress::unsubscribeOsc(uint32_t id) {
  if (mTransport) mTransport->unsubscribeOsc(id);
}

void OscEgress::deliver(uint32_t sourceId, uint32_t kind, const uint8_t* packet, uint32_t length) {
  const char* text;
  uint32_t textLength;
  RingLine line;
  if (ring_line_of(packet, length, &line, &text, &textLength)) {
    if (line == RingLine::Host)
      platform::hostLogText(std::string_view(text, textLength));
    else
      deliverLogText(text, textLength);
    return;
  }
  if (mInterceptor && mInterceptor(packet, length)) return;
  if (!mTransport) return;
  switch (static_cast<EgressKind>(kind)) {
    case EgressKind::Reply: mTransport->sendReply(sourceId, packet, length, false); break;
    case EgressKind::NotifySource: mTransport->sendReply(sourceId, packet, length, true); break;
    case EgressKind::Clock: mTransport->broadcastClock(packet, length); break;
    case EgressKind::Midi: mTransport->broadcastMidi(packet, length); break;
    case EgressKind::Gamepad: mTransport->broadcastGamepad(packet, length); break;
    case EgressKind::Osc: mTransport->broadcastOsc(packet, length); break;
    case EgressKind::NotifyOthers: mTransport->broadcastNotifyExcept(sourceId, packet, length); break;
    case EgressKind::Broadcast:
    default: mTransport->broadcastNotify(packet, length); break;
  }
}

void OscEgress::deliverLogText(const char* text, uint32_t length) {
  if (!mLogSink || !*mLogSink) return;
  (*mLogSink)(std::string(text, length));
}

void OscEgress::deliverRecord(void* egress, uint32_t sourceId, uint32_t kind, const uint8_t* payload, uint32_t length,
                              uint32_t /*seq*/) {
  static_cast<OscEgress*>(egress)->deliver(sourceId, kind, payload, length);
}

}  // namespace orvane
