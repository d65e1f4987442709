// UdsDgramOscTransport: the command transport of "--uds-dgram": OSC packets
// as datagrams on a Unix datagram socket bound to a path, each sender known
// by its own socket path. Works like UdpOscTransport with a peer's socket
// path in place of a host and port: a table of 1024 client slots
// (transport/udp_client_table.h) gives each path its client id, and the five
// subscriber lists hold at most 32 paths each.
//
// The socket file is private (platform/unix_datagram_socket.h: mode 0600,
// datagrams from other users thrown away, a path with a live owner refused,
// the file removed at stop). A client is answered at the address it sends
// from: a socket file of its own, or an abstract address (kept byte for
// byte, NULs and all; the table's "host" then begins with a NUL). One that
// sends from a socket bound to nothing is served but cannot be answered,
// and the first such datagram says so in a line.
//
// A client found gone (no socket at its address when it is sent to) ends
// with its socket, as a stream client ends with its connection: its
// subscriptions here, and through the gone handler its "notify"
// registration in the engine, unless a socket is at its address again by
// the time the receive thread ends it (that one is the address's client).
//
// A client's socket takes only a few datagrams at a time: what it cannot take
// yet waits for it in the transport (transport/datagram_reply_queues.h), so
// a client that reads hears every answer of a burst, in order, and one that
// stops reading is dropped alone, with a line, its lost messages counted.
//
// Threads: one receive thread ("ov-osc-udsdg") calls the packet handler with
// no transport lock held; one writer thread ("ov-osc-udsdgw") sends what
// waits. Sends run on the gateway thread, subscriptions on whichever thread
// handles a control command. Configure before start.
// Sends pass through a gate that stop shuts first: a reply that comes after
// stop is dropped, never sent on the socket being closed.
//
//   UdsDgramOscTransport uds;
//   uds.setPath("/run/user/1000/orvane.dg");
//   uds.setPacketHandler([&](const uint8_t* p, uint32_t n, uint32_t id) { engine.deliverPacket(p, n, id); });
//   if (!uds.start()) return 1;  // the failure line is printed
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "engine/runtime/osc_transport.h"
#include "transport/command_transport.h"
#include "transport/datagram_reply_queues.h"
#include "transport/pass_gate.h"
#include "transport/udp_client_table.h"
#include "transport/udp_endpoint.h"

namespace orvane {

class UdsDgramOscTransport : public CommandTransport {
 public:
  using PacketHandler = std::function<void(const uint8_t* data, uint32_t length, uint32_t clientId)>;

  UdsDgramOscTransport();
  // Stops the receive thread and removes the socket file.
  ~UdsDgramOscTransport() override;
  UdsDgramOscTransport(const UdsDgramOscTransport&) = delete;
  UdsDgramOscTransport& operator=(const UdsDgramOscTransport&) = delete;

  void setPath(std::string path) { mPath = std::move(path); }
  void setPacketHandler(PacketHandler handler) { mHandler = std::move(handler); }
  // A client whose socket is gone: its subscriptions end here, and the
  // engine is to hear of it (true once it has: the handler writes the
  // client's end where its commands go, and is asked again a moment later
  // while it cannot).
  using GoneHandler = std::function<bool(uint32_t clientId)>;
  void setGoneHandler(GoneHandler handler) { mGoneHandler = std::move(handler); }

  // Binds the socket and starts the receive thread; true when a socket is
  // held afterwards. A failure prints "[osc] UDS dgram bind <path> failed:
  // <reason>" and "[osc] failed to bind UDS dgram socket <path>".
  bool start();
  // Stops the receive thread (no handler call is in progress or follows)
  // and closes the socket; nothing when none is held. Waits for the sends
  // in progress; later replies and broadcasts are dropped.
  void stop() override;
  // --- CommandTransport: the socket is bound once the engine runs.
  bool startAfterBoot(const OrvaneEngine& /*engine*/) override { return start(); }

  // --- IOscTransport. Replies to an unknown or 0 id, or to a sender without
  // an address, are refused (false), as are those to an address nobody holds
  // and those lost with a client dropped for its queue (counted). A reply the
  // client's socket cannot take yet is queued for it (true).
  bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) override;
  void broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) override;
  bool hasSubscribers(Topic topic) override { return !mLists[topic].empty(); }
  bool subscribe(Topic topic, uint32_t clientId) override;
  // Paths have no ports.
  void subscribePort(Topic, int32_t) override {}
  void unsubscribe(Topic topic, uint32_t clientId) override;
  void unsubscribeAll(Topic topic) override { mLists[topic].clear(); }
  // Registered clients keep their slots in the client table.
  void holdNotifyClients(std::span<const uint32_t> clientIds) override { mClients.hold(clientIds); }

 private:
  // The table and the lists key addresses by host and port; a path has no
  // port, so every path carries the same stand-in (the lists refuse 0).
  static constexpr int32_t kPathPort = 1;

  void receiveLoop();
  bool sendTo(const std::string& path, const uint8_t* data, uint32_t length) const;
  // Ends what the clients found gone hold, on the receive thread, between
  // its packets: a client at a path again by then is the path's client.
  void endGoneClients();

  std::string mPath;
  PacketHandler mHandler;
  GoneHandler mGoneHandler;
  std::mutex mGoneMutex;
  std::unordered_set<std::string> mGone;  // paths found gone, not yet ended
  std::unique_ptr<platform::UnixDatagramSocket> mSocket;
  std::unique_ptr<DatagramReplyQueues> mQueues;  // over mSocket, while it is held
  PassGate mGate;
  std::atomic<bool> mStop{false};
  std::thread mReceiver;
  UdpClientTable mClients;
  EndpointSubscribers mLists;
};

}  // namespace orvane
