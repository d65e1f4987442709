// OscEgress: the outbound path of the control side.
//
// Senders (any thread but the audio thread) only write the packet into the
// notify ring with an EgressKind; they never wait for the transport. The
// gateway thread later reads the OUT and notify rings and calls deliver(),
// which hands each packet to the transport operation its kind selects, so
// the transport sees every send from one thread, in ring order. Debug text
// ("/orvane/debug") goes to the host's log sink instead of any client. The
// World's notifications come through the OUT ring once each and go to every
// client on the notify list, which that ring carries too (ahead of the
// notifications it is for), so the list changes exactly where the commands
// that changed it stand.
//
// Subscriptions are changed at once, on the caller's thread, through the
// transport (answering false, or doing nothing, without one).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/osc_transport.h"
#include "engine/services/egress_kind.h"

namespace orvane {

class OscEgress {
 public:
  using LogSink = std::function<void(const std::string&)>;
  // May consume a packet before it reaches the transport (answer true).
  using Interceptor = std::function<bool(const uint8_t* packet, uint32_t length)>;

  // transport and logSink are not owned; either may be none.
  explicit OscEgress(IOscTransport* transport = nullptr, const LogSink* logSink = nullptr)
      : mTransport(transport), mLogSink(logSink) {}

  void setInterceptor(Interceptor interceptor) { mInterceptor = std::move(interceptor); }
  IOscTransport* transport() const { return mTransport; }

  // --- Senders: one notify-ring record each; false when the ring refused it
  // (full, not brought up, empty or over 8,188 bytes).
  bool reply(uint32_t sourceId, const uint8_t* packet, uint32_t length);
  bool notifySource(uint32_t sourceId, const uint8_t* packet, uint32_t length);
  // An answer owed for a command of the source's that was never performed
  // (IOscTransport::sendOwed).
  bool owe(uint32_t sourceId, const uint8_t* packet, uint32_t length);
  bool broadcast(const uint8_t* packet, uint32_t length);
  bool sendClock(const uint8_t* packet, uint32_t length);
  bool sendMidi(const uint8_t* packet, uint32_t length);
  bool sendGamepad(const uint8_t* packet, uint32_t length);
  bool sendOsc(const uint8_t* packet, uint32_t length);

  // --- Message builders.
  // "/orvane/debug" ,s with the first 960 bytes of the text, broadcast.
  bool broadcastDebugText(const char* text, uint32_t length);
  // "/orvane/setup" ,iii broadcast, only when there are notify subscribers.
  bool broadcastSetup(int32_t a, int32_t b, int32_t c);
  // "/orvane/statechange" ,ss broadcast, only when there are notify
  // subscribers; a message longer than 512 bytes is not sent.
  bool broadcastStateChange(const char* from, const char* to);
  // The same message as a reply to one source, whether or not anyone
  // subscribed.
  bool sendStateChange(uint32_t sourceId, const char* from, const char* to);

  // --- Subscription pass-throughs.
  [[nodiscard]] bool hasSubscribers(Topic topic);
  bool subscribe(Topic topic, uint32_t clientId);
  void subscribePort(Topic topic, int32_t port);
  void unsubscribe(Topic topic, uint32_t clientId);
  void unsubscribeAll(Topic topic);

  // --- Delivery (gateway thread only).
  // One notify record: debug text to the log sink, else the interceptor,
  // else the transport operation of the kind. Nothing is retried: what the
  // transport does not send is lost.
  void deliver(uint32_t sourceId, uint32_t kind, const uint8_t* packet, uint32_t length);
  // One OUT record: a notify list (kOutKindNotifyList) replaces the one kept
  // and goes to the transport (holdNotifyClients); a notification for the
  // notify clients (kOutKindNotifyClients) goes to each client on it, as a
  // reply (client 0: a broadcast, as its replies go), after the log sink and
  // the interceptor had their look; any other record as deliver() takes it.
  void deliverOut(uint32_t sourceId, uint32_t kind, const uint8_t* packet, uint32_t length);
  // The text to the log sink; nothing without a sink or with an empty one.
  void deliverLogText(const char* text, uint32_t length);

  // The notify list as the last list record gave it (gateway thread).
  [[nodiscard]] const std::vector<uint32_t>& notifyClients() const { return mNotifyClients; }

  // deliverOut() and deliver() in the form of the ring readers' callback
  // (context = the OscEgress), for drain_out_ring and drain_notify_ring.
  static void deliverOutRecord(void* egress, uint32_t sourceId, uint32_t kind, const uint8_t* payload, uint32_t length,
                               uint32_t seq);
  static void deliverRecord(void* egress, uint32_t sourceId, uint32_t kind, const uint8_t* payload, uint32_t length,
                            uint32_t seq);

 private:
  bool send(EgressKind kind, uint32_t sourceId, const uint8_t* packet, uint32_t length);
  bool buildStateChange(char* buffer, size_t capacity, const char* from, const char* to, uint32_t* size);
  // True when the packet was a line for the log, the interceptor took it or
  // there is no transport: nothing more is to be done with it.
  bool divert(const uint8_t* packet, uint32_t length);
  void takeNotifyList(const uint8_t* payload, uint32_t length);
  void sendToNotifyClients(const uint8_t* packet, uint32_t length);

  IOscTransport* mTransport;
  const LogSink* mLogSink;
  Interceptor mInterceptor;
  std::vector<uint32_t> mNotifyClients;
};

}  // namespace orvane
