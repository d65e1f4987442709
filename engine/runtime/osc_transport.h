// The interface through which everything leaves the system for a client: the
// command transport chosen at start-up (UDP, TCP or named pipe, Unix
// datagram, the shared segment's peer plane, or the in-process callback
// transport) implements it.
//
// Besides the reply to one client, every packet goes to the subscribers of a
// topic: notifications, clock ticks, the MIDI, gamepad and OSC bridges. A
// transport keeps one subscriber list per topic (engine/runtime/
// subscriber_list.h), of whatever it addresses clients by.
//
// The engine never sends through it directly: OscEgress calls the send
// operations on the gateway thread, in ring order, so a transport sees all
// sends from one thread. Subscriptions change on the thread that handles a
// control command; implementations guard their client and subscriber tables
// themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

// What a client subscribes to.
enum class Topic : uint8_t { Notify, Clock, Midi, Gamepad, Osc };
inline constexpr size_t kTopicCount = 5;
inline constexpr std::array<Topic, kTopicCount> kTopics = {Topic::Notify, Topic::Clock, Topic::Midi, Topic::Gamepad,
                                                           Topic::Osc};

// The client id that names no client: a broadcast that leaves no one out.
inline constexpr uint32_t kNoClient = 0;

class IOscTransport {
 public:
  // Destroyed by its owner, after the engine.
  virtual ~IOscTransport() = default;

  // One OSC packet to the client the id names; true when sent. notification
  // is true only for notifications to the source: network and shared-segment
  // transports ignore it, the in-process transport refuses such packets.
  virtual bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) = 0;
  // An answer owed to the client for a command of its own that was never
  // performed (what a cold switch discarded): such answers come all at once,
  // as many as the client had commands waiting, not at the pace its
  // commands are taken. A transport that paces a client's commands by its
  // unread replies writes these at the pace the client reads, and never
  // drops a reading client for them; the others send them as a reply.
  virtual bool sendOwed(uint32_t clientId, const uint8_t* data, uint32_t length) {
    return sendReply(clientId, data, length, false);
  }
  // To every subscriber of the topic but the client exceptClient names
  // (kNoClient: none): that client had the packet as its reply.
  virtual void broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) = 0;
  [[nodiscard]] virtual bool hasSubscribers(Topic topic) = 0;
  // True when the client was added (not when it was on the list already).
  virtual bool subscribe(Topic topic, uint32_t clientId) = 0;
  // A listener on this machine at the port (device-report subscribers);
  // transports without ports ignore it.
  virtual void subscribePort(Topic topic, int32_t port) = 0;
  virtual void unsubscribe(Topic topic, uint32_t clientId) = 0;
  virtual void unsubscribeAll(Topic topic) = 0;
  // The clients registered with "notify", the whole list each time it
  // changes: a transport that forgets clients to make room for new ones
  // keeps these. Transports whose clients last as long as their connection
  // need not listen.
  virtual void holdNotifyClients(std::span<const uint32_t> /*clientIds*/) {}
};

}  // namespace orvane
