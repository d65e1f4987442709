// CallbackTransport: the command transport of an engine embedded in a host
// that wants every outgoing packet handed to it instead of sent over a
// network. Replies and broadcasts (notify, MIDI, gamepad, OSC bridge) all go
// to one sink, the engine's onPacketOut; clock broadcasts and notifications
// addressed to a single source are not delivered. The subscriber lists are
// kept because the interface asks for them, but delivery does not consult
// them: the host decides what to do with each packet.
//
// Threads: the sends run on the gateway thread (through OscEgress); the
// subscriptions change on whichever thread handles a control command, and
// hasSubscribers is asked from any thread that sends a notification. Each
// list guards itself with a mutex (never taken on the audio thread), and
// hasSubscribers reads their atomic counts without it. The sink is called
// with no list locked, and must be set before the engine boots and left
// alone while it runs.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/runtime/osc_transport.h"
#include "engine/runtime/subscriber_list.h"

namespace orvane {

class CallbackTransport : public IOscTransport {
 public:
  using PacketSink = std::function<void(const uint8_t* data, uint32_t length)>;

  // sink: not owned; may be none, or empty, for a transport that delivers
  // nothing.
  explicit CallbackTransport(const PacketSink* sink = nullptr) : mSink(sink) {}
  ~CallbackTransport() override = default;
  CallbackTransport(const CallbackTransport&) = delete;
  CallbackTransport& operator=(const CallbackTransport&) = delete;

  // False for a notification to one source and without a sink; the client id
  // is not passed on.
  bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) override;
  // Clock ticks are never delivered; a notification that leaves a client out
  // is delivered only when it names none: the one sink had the reply.
  void broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) override;
  // A port alone is a subscriber.
  bool hasSubscribers(Topic topic) override { return !mIds[topic].empty() || !mPorts[topic].empty(); }
  // There is no clock list: false.
  bool subscribe(Topic topic, uint32_t clientId) override;
  void subscribePort(Topic topic, int32_t port) override;
  void unsubscribe(Topic topic, uint32_t clientId) override { mIds[topic].remove(clientId); }
  void unsubscribeAll(Topic topic) override;

  // Sizes of the lists, for the host and for tests.
  struct Counts {
    size_t notifyIds, notifyPorts, midi, gamepad, osc;
  };
  [[nodiscard]] Counts counts() const;

 private:
  bool deliver(const uint8_t* data, uint32_t length) const;

  const PacketSink* mSink;
  SubscriberLists<uint32_t> mIds;
  SubscriberLists<int32_t> mPorts;
};

}  // namespace orvane
