// UdpOscTransport: the default command transport. OSC packets arrive as UDP
// datagrams on one port (57110 unless "-u" says otherwise) through the UDP
// command listener, and replies and subscriber broadcasts leave as UDP
// datagrams through the transport's own OscSender, so a client sees them
// come from another source port than the one it sends to.
//
// UDP has no connections: every sender address gets a client id from a
// table of 1024 slots (transport/udp_client_table.h), which is what the
// engine replies to; a client registered with "notify" keeps its slot while
// it is registered, however many others send. The subscriber list of each topic (notify, clock, MIDI,
// gamepad, OSC bridge) holds at most 32 addresses
// (engine/runtime/subscriber_list.h).
//
// Threads: the packet handler is called on the listener's receive threads
// (two at once with an empty bind address), outside any lock. Sends run on
// the gateway thread, subscriptions on whichever thread handles a control
// command; the client table and each subscriber list have their own mutex.
// Configuration (port, bind address, handler), start and stop belong to the
// owner's thread: set everything before start and leave it while the
// listener runs.
//
//   UdpOscTransport udp;
//   udp.setPort(57110);
//   udp.setBindAddress("127.0.0.1");
//   udp.setPacketHandler([&](const uint8_t* p, uint32_t n, uint32_t id) { engine.deliverPacket(p, n, id); });
//   udp.start();
//   engine.setCommandTransport(&udp);
//   ...
//   udp.stop();  // before whatever the handler reaches goes away
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/osc_transport.h"
#include "platform/drop_count_log.h"
#include "transport/command_transport.h"
#include "transport/udp_client_table.h"
#include "transport/udp_endpoint.h"

namespace orvane {

namespace osc_net {
class OscSender;
class UdpListener;
}  // namespace osc_net

class UdpOscTransport : public CommandTransport {
 public:
  using PacketHandler = std::function<void(const uint8_t* data, uint32_t length, uint32_t clientId)>;

  static constexpr int32_t kDefaultPort = 57110;

  // Creates the outbound sender (its sockets on ports the system picks).
  UdpOscTransport();
  // Stops the listener if it runs, then frees the sender.
  ~UdpOscTransport() override;
  UdpOscTransport(const UdpOscTransport&) = delete;
  UdpOscTransport& operator=(const UdpOscTransport&) = delete;

  // --- Configuration, before start.
  void setPort(int32_t port) { mPort = port; }
  void setBindAddress(std::string address) { mBindAddress = std::move(address); }
  // Without a handler every datagram is dropped (its sender still gets an id).
  void setPacketHandler(PacketHandler handler) { mHandler = std::move(handler); }
  [[nodiscard]] int32_t port() const { return mPort; }

  // Starts the listener; nothing when it runs. When nothing can be bound it
  // prints "[osc] failed to bind control port <port>" (after the listener's
  // own lines) and the transport stays without a listener: every other call
  // still works, and no client ever gets an id.
  void start();
  // Stops the listener and waits for its threads: no packet handler call is
  // in progress or follows once this returns. Nothing when none runs.
  void stop() override;
  [[nodiscard]] bool listening() const { return mListener != nullptr; }

  // --- CommandTransport. The listener starts before the boot, so that
  // commands sent while the engine boots wait in the boot queue instead of
  // being lost; false when it cannot bind. A port below 1 asks for no
  // listener ("-u 0"). Replies still go out once it has stopped.
  bool startBeforeBoot() override;
  void stopReceiving() override { stop(); }

  // --- IOscTransport. Replies to an unknown, evicted or 0 id are refused
  // (false); a send that fails on the way is not reported. A message larger
  // than one datagram to its address (platform::udpPayloadMax) is not sent:
  // a reply gets in its place "/fail" with the reply's address and "reply
  // of N bytes is larger than a UDP datagram", and every such message is
  // counted in a line ("[osc] UDP: N messages larger than a datagram not
  // sent", at most one a second).
  bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) override;
  void broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) override;
  bool hasSubscribers(Topic topic) override { return !mLists[topic].empty(); }
  // True only for a new subscriber: the bridges send their lists to those.
  bool subscribe(Topic topic, uint32_t clientId) override;
  // Adds "127.0.0.1" at the port (a listener on this machine); nothing for a
  // port below 1.
  void subscribePort(Topic topic, int32_t port) override;
  void unsubscribe(Topic topic, uint32_t clientId) override;
  void unsubscribeAll(Topic topic) override { mLists[topic].clear(); }
  // Registered clients keep their slots in the client table.
  void holdNotifyClients(std::span<const uint32_t> clientIds) override { mClients.hold(clientIds); }

  // --- For the owner and for tests.
  UdpClientTable& clients() { return mClients; }
  [[nodiscard]] const EndpointSubscribers::List& subscribers(Topic topic) const { return mLists[topic]; }

 private:
  // The listener's handler (receive threads).
  void onUdpPacket(std::string_view host, uint16_t port, std::span<const uint8_t> data);
  // False, and nothing sent, for a message larger than a datagram to `to`.
  bool sendTo(const UdpEndpoint& to, const uint8_t* data, uint32_t length);

  int32_t mPort = kDefaultPort;
  std::string mBindAddress;
  PacketHandler mHandler;
  std::unique_ptr<osc_net::OscSender> mSender;
  std::unique_ptr<osc_net::UdpListener> mListener;
  UdpClientTable mClients;
  EndpointSubscribers mLists;
  platform::DropCountLog mOversized;
};

}  // namespace orvane
