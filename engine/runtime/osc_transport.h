// The interface through which everything leaves the system for a client: the
// command transport chosen at start-up (UDP, TCP or named pipe, Unix
// datagram, the shared segment's peer plane, or the in-process callback
// transport) implements it.
//
// The engine never sends through it directly: OscEgress calls the send
// operations on the gateway thread, in ring order, so a transport sees all
// sends from one thread. Subscriptions change on the thread that handles a
// control command; implementations guard their client and subscriber tables
// themselves. The operations keep their order (the virtual slot order is part
// of the interface): destructor, sendReply, broadcastNotify, broadcastClock,
// hasNotifySubscribers, subscribeNotify, subscribeNotifyPort,
// unsubscribeNotify, clearNotifySubscribers, subscribeClock,
// unsubscribeClock, then send, subscribe and unsubscribe for MIDI, gamepad
// and OSC-bridge subscribers, then broadcastNotifyExcept.
#pragma once

#include <cstdint>

namespace orvane {

class IOscTransport {
 public:
  // Destroyed by its owner, after the engine.
  virtual ~IOscTransport() = default;

  // One OSC packet to the client the id names; true when sent. notification
  // is true only for notifications to the source: network and shared-segment
  // transports ignore it, the in-process transport refuses such packets.
  virtual bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) = 0;
  virtual void broadcastNotify(const uint8_t* data, uint32_t length) = 0;
  virtual void broadcastClock(const uint8_t* data, uint32_t length) = 0;
  virtual bool hasNotifySubscribers() = 0;
  // True when the client was added.
  virtual bool subscribeNotify(uint32_t clientId) = 0;
  // A listener on this machine at the port (device-report subscribers);
  // transports without ports ignore it.
  virtual void subscribeNotifyPort(int32_t port) = 0;
  virtual void unsubscribeNotify(uint32_t clientId) = 0;
  virtual void clearNotifySubscribers() = 0;
  virtual bool subscribeClock(uint32_t clientId) = 0;
  virtual void unsubscribeClock(uint32_t clientId) = 0;
  virtual void broadcastMidi(const uint8_t* data, uint32_t length) = 0;
  virtual bool subscribeMidi(uint32_t clientId) = 0;
  virtual void unsubscribeMidi(uint32_t clientId) = 0;
  virtual void broadcastGamepad(const uint8_t* data, uint32_t length) = 0;
  virtual bool subscribeGamepad(uint32_t clientId) = 0;
  virtual void unsubscribeGamepad(uint32_t clientId) = 0;
  virtual void broadcastOsc(const uint8_t* data, uint32_t length) = 0;
  virtual bool subscribeOsc(uint32_t clientId) = 0;
  virtual void unsubscribeOsc(uint32_t clientId) = 0;
  // broadcastNotify to every notify subscriber but the client the id names
  // (0 names none): that client had the packet as its reply.
  virtual void broadcastNotifyExcept(uint32_t clientId, const uint8_t* data, uint32_t length) = 0;
};

}  // namespace orvane
