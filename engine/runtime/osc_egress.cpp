/*
 * Carries outbound packets from the control side's threads to the transport in two steps. The
 * senders and message builders put a packet into the notify ring under an EgressKind, and the
 * gateway thread later brings each record back through deliverRecord() or deliverOutRecord(),
 * where the kind picks the transport call. divert() stands before every packet send, so log lines
 * and intercepted packets go no further. The notify list is kept apart from the transport's topic
 * subscriptions and is replaced whole by list records from the OUT ring.
 */
#include "engine/runtime/osc_egress.h"

#include <cstring>

#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "platform/host_log.h"
#include "server/packet_writer.h"

namespace orvane {
namespace {

// The setup message has a fixed size: 16 bytes of address, 8 of type tags and 12 of integers, 36
// in all.
constexpr size_t kSetupMessageBytes = 256;
// Address and type tags take 20 + 4 bytes, which leaves 488 for the two state strings with their
// terminators and padding.
constexpr size_t kStateChangeMessageBytes = 512;

const uint8_t* bytes_of(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// Reads a word in the machine's own byte order, as write_list() stored it, not in OSC's big-endian
// order. The memcpy lets the payload lie at any alignment.
uint32_t word_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// The builders below pass packets from their own stack buffers, so the ring must hold the bytes
// themselves: delivery happens after those buffers are gone.
bool OscEgress::send(EgressKind kind, uint32_t sourceId, const uint8_t* packet, uint32_t length) {
  return write_notify_ring(static_cast<uint32_t>(kind), sourceId, packet, length);
}

bool OscEgress::reply(uint32_t sourceId, const uint8_t* packet, uint32_t length) {
  return send(EgressKind::Reply, sourceId, packet, length);
}
bool OscEgress::notifySource(uint32_t sourceId, const uint8_t* packet, uint32_t length) {
  return send(EgressKind::NotifySource, sourceId, packet, length);
}
bool OscEgress::owe(uint32_t sourceId, const uint8_t* packet, uint32_t length) {
  return send(EgressKind::Owed, sourceId, packet, length);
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

// False means either that nobody subscribed or that the ring refused the packet; a caller cannot
// tell which.
bool OscEgress::broadcastSetup(int32_t a, int32_t b, int32_t c) {
  if (!hasSubscribers(Topic::Notify)) return false;
  char buffer[kSetupMessageBytes];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/orvane/setup");
  w.addString(",iii");
  w.addInt32(a);
  w.addInt32(b);
  w.addInt32(c);
  return broadcast(bytes_of(w.data()), static_cast<uint32_t>(w.size()));
}

// Null states are written as empty strings. *size is set only on success, so callers must test the
// result before they read it.
bool OscEgress::buildStateChange(char* buffer, size_t capacity, const char* from, const char* to, uint32_t* size) {
  PacketWriter w(buffer, capacity);
  w.addString("/orvane/statechange");
  w.addString(",ss");
  w.addString(from ? from : "");
  w.addString(to ? to : "");
  if (w.overflowed()) return false;  // the states do not fit the message buffer
  *size = static_cast<uint32_t>(w.size());
  return true;
}

bool OscEgress::broadcastStateChange(const char* from, const char* to) {
  if (!hasSubscribers(Topic::Notify)) return false;
  char buffer[kStateChangeMessageBytes];
  uint32_t size;
  return buildStateChange(buffer, sizeof buffer, from, to, &size) && broadcast(bytes_of(buffer), size);
}

bool OscEgress::sendStateChange(uint32_t sourceId, const char* from, const char* to) {
  char buffer[kStateChangeMessageBytes];
  uint32_t size;
  return buildStateChange(buffer, sizeof buffer, from, to, &size) && reply(sourceId, bytes_of(buffer), size);
}

bool OscEgress::hasSubscribers(Topic topic) { return mTransport && mTransport->hasSubscribers(topic); }
bool OscEgress::subscribe(Topic topic, uint32_t id) { return mTransport && mTransport->subscribe(topic, id); }
void OscEgress::subscribePort(Topic topic, int32_t port) {
  if (mTransport) mTransport->subscribePort(topic, port);
}
void OscEgress::unsubscribe(Topic topic, uint32_t id) {
  if (mTransport) mTransport->unsubscribe(topic, id);
}
void OscEgress::unsubscribeAll(Topic topic) {
  if (mTransport) mTransport->unsubscribeAll(topic);
}

// A refused record leaves the former list in force. A count of 0 is valid and empties the list,
// and bytes beyond the counted ids are ignored.
void OscEgress::takeNotifyList(const uint8_t* payload, uint32_t length) {
  if (length < 4) return;
  // Held in 64 bits so that the size check cannot wrap: a count of 0x40000000 would make 4 * count
  // zero in 32 bits and pass. A count of 3 needs 16 bytes.
  const uint64_t count = word_at(payload);
  // A list that does not hold what it counts is not one the engine wrote.
  if (4 + 4 * count > length) return;
  mNotifyClients.clear();
  for (uint64_t i = 0; i < count; ++i) mNotifyClients.push_back(word_at(payload + 4 + 4 * i));
  if (mTransport) mTransport->holdNotifyClients(mNotifyClients);
}

// Needs a transport; deliverOut() calls this only after divert() answered false, which rules out a
// null one. A failed send to one client does not keep the packet from the next. The notification
// flag stays false because the in-process transport refuses packets that carry it.
void OscEgress::sendToNotifyClients(const uint8_t* packet, uint32_t length) {
  for (const uint32_t client : mNotifyClients) {
    // As a reply to client 0 would go: to the notify subscribers.
    if (client == kNoClient)
      mTransport->broadcast(Topic::Notify, packet, length, kNoClient);
    else
      mTransport->sendReply(client, packet, length, false);
  }
}

// Log lines are tested first, so they reach the log even without a transport and the interceptor
// is not shown them.
bool OscEgress::divert(const uint8_t* packet, uint32_t length) {
  const char* text;
  uint32_t textLength;
  RingLine line;
  if (ring_line_of(packet, length, &line, &text, &textLength)) {
    if (line == RingLine::Host)
      platform::hostLogText(std::string_view(text, textLength));
    else
      deliverLogText(text, textLength);
    return true;
  }
  if (mInterceptor && mInterceptor(packet, length)) return true;
  // Answering true without a transport is what lets deliver() and sendToNotifyClients() use
  // mTransport unchecked.
  return !mTransport;
}

void OscEgress::deliver(uint32_t sourceId, uint32_t kind, const uint8_t* packet, uint32_t length) {
  if (divert(packet, length)) return;
  switch (static_cast<EgressKind>(kind)) {
    case EgressKind::Reply: mTransport->sendReply(sourceId, packet, length, false); break;
    case EgressKind::NotifySource: mTransport->sendReply(sourceId, packet, length, true); break;
    case EgressKind::Owed: mTransport->sendOwed(sourceId, packet, length); break;
    case EgressKind::Clock: mTransport->broadcast(Topic::Clock, packet, length, kNoClient); break;
    case EgressKind::Midi: mTransport->broadcast(Topic::Midi, packet, length, kNoClient); break;
    case EgressKind::Gamepad: mTransport->broadcast(Topic::Gamepad, packet, length, kNoClient); break;
    case EgressKind::Osc: mTransport->broadcast(Topic::Osc, packet, length, kNoClient); break;
    // Here the source id names the client to leave out, not the one to reach; id 0 equals
    // kNoClient and leaves out no one.
    case EgressKind::NotifyOthers: mTransport->broadcast(Topic::Notify, packet, length, sourceId); break;
    case EgressKind::Broadcast:
    // A kind without a case of its own also goes to the notify subscribers.
    default: mTransport->broadcast(Topic::Notify, packet, length, kNoClient); break;
  }
}

void OscEgress::deliverOut(uint32_t sourceId, uint32_t kind, const uint8_t* packet, uint32_t length) {
  // A list record holds raw words, not an OSC packet, so it bypasses divert() and the interceptor.
  // It is also kept when there is no transport.
  if (kind == kOutKindNotifyList) {
    takeNotifyList(packet, length);
  } else if (kind == kOutKindNotifyClients) {
    if (!divert(packet, length)) sendToNotifyClients(packet, length);
  } else {
    deliver(sourceId, kind, packet, length);
  }
}

void OscEgress::deliverLogText(const char* text, uint32_t length) {
  // Both the pointer and the function it points to may be empty, and calling an empty
  // std::function would throw.
  if (!mLogSink || !*mLogSink) return;
  (*mLogSink)(std::string(text, length));
}

void OscEgress::deliverOutRecord(void* egress, uint32_t sourceId, uint32_t kind, const uint8_t* payload,
                                 uint32_t length, uint32_t /*seq*/) {
  // The context must be the OscEgress itself, since the cast from void* checks nothing.
  static_cast<OscEgress*>(egress)->deliverOut(sourceId, kind, payload, length);
}

void OscEgress::deliverRecord(void* egress, uint32_t sourceId, uint32_t kind, const uint8_t* payload, uint32_t length,
                              uint32_t /*seq*/) {
  static_cast<OscEgress*>(egress)->deliver(sourceId, kind, payload, length);
}

}  // namespace orvane
