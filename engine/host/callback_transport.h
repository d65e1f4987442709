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
// hasNotifySubscribers is asked from any thread that sends a notification.
// The lists are therefore guarded by one mutex (never taken on the audio
// thread), and hasNotifySubscribers reads an atomic count without it. The
// sink is called without the mutex held, and must be set before the engine
// boots and left alone while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "engine/runtime/osc_transport.h"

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
  void broadcastNotify(const uint8_t* data, uint32_t length) override;
  void broadcastClock(const uint8_t* data, uint32_t length) override;  // never delivered
  bool hasNotifySubscribers() override;
  bool subscribeNotify(uint32_t clientId) override;
  void subscribeNotifyPort(int32_t port) override;
  void unsubscribeNotify(uint32_t clientId) override;
  void clearNotifySubscribers() override;
  bool subscribeClock(uint32_t clientId) override;  // no clock list: false
  void unsubscribeClock(uint32_t clientId) override;
  void broadcastMidi(const uint8_t* data, uint32_t length) override;
  bool subscribeMidi(uint32_t clientId) override;
  void unsubscribeMidi(uint32_t clientId) override;
  void broadcastGamepad(const uint8_t* data, uint32_t length) override;
  bool subscribeGamepad(uint32_t clientId) override;
  void unsubscribeGamepad(uint32_t clientId) override;
  void broadcastOsc(const uint8_t* data, uint32_t length) override;
  bool subscribeOsc(uint32_t clientId) override;
  void unsubscribeOsc(uint32_t clientId) override;
  // Delivered only when no client is named: the one sink had the reply.
  void broadcastNotifyExcept(uint32_t clientId, const uint8_t* data, uint32_t length) override;

  // Sizes of the lists, for the host and for tests.
  struct Counts {
    size_t notifyIds, notifyPorts, midi, gamepad, osc;
  };
  [[nodiscard]] Counts counts() const;

 private:
  bool deliver(const uint8_t* data, uint32_t length) const;
  bool insert(std::set<uint32_t>& ids, uint32_t id);
  void erase(std::set<uint32_t>& ids, uint32_t id);
  // Under the mutex: the notify lists changed.
  void recountNotify();

  const PacketSink* mSink;
  mutable std::mutex mMutex;
  std::set<uint32_t> mNotifyIds;
  std::set<int32_t> mNotifyPorts;
  std::set<uint32_t> mMidiIds;
  std::set<uint32_t> mGamepadIds;
  std::set<uint32_t> mOscIds;
  std::atomic<size_t> mNotifyCount{0};
};

}  // namespace orvane
