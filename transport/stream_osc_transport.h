// StreamOscTransport: the command transport over connections: TCP
// ("--tcp"), a Unix-domain stream socket ("--uds") or a named pipe
// ("--pipe", a Unix-domain socket in the user's runtime folder). The
// servers with their framing, limits and time-outs are the network layer's
// (osc-net/src/stream, osc-net/src/pipe); this class maps them onto
// IOscTransport.
//
// Each server numbers its connections; that number is the client id of every
// packet that comes in on the connection, and replies go back over the same
// connection. The five subscriber lists hold connection ids and lose an id
// when its connection ends; the closed handler then hears of the end, on the
// connection's reader thread after its last packet, so that whatever the
// client opened in the engine ends after its last command. A client that
// ends its side of the connection still gets the answers to what it sent,
// its timed commands included (transport/end_of_stream_sync.h): its
// connection closes once they are written. A send only queues the reply for
// its connection's
// writer: a client that stops reading never stalls the gateway thread or
// another client, and is dropped by the server once it takes nothing for a
// while (or once too much waits for it).
//
// Threads: the packet handler runs on the server's connection threads with
// no transport lock held. Sends run on the gateway thread; subscriptions on
// whichever thread handles a control command. Each list guards itself, and
// broadcasts send from a copy so that no write waits under its lock. Sends pass
// through a gate that stop shuts first: a reply that comes after stop is
// dropped, never written through the server being freed.
//
//   StreamOscTransport stream;
//   stream.setMaxConnections(4);
//   stream.setPacketHandler([&](const uint8_t* p, uint32_t n, uint32_t id, const StreamRead&) {
//     return engine.deliverPacket(p, n, id); });
//   stream.setTcp(9000, "127.0.0.1");
//   if (!stream.start()) return 1;  // the failure line is printed
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/osc_transport.h"
#include "engine/runtime/subscriber_list.h"
#include "osc-net/src/stream/command_server.h"
#include "transport/command_transport.h"
#include "transport/end_of_stream_sync.h"
#include "transport/pass_gate.h"
#include "transport/stream_read.h"

namespace orvane {

class StreamOscTransport : public CommandTransport {
 public:
  // False when the packet could not be taken: its connection is then ended
  // with a line, and nothing after it on that connection is handed on.
  // read: how it was sent (stream_read.h).
  using PacketHandler =
      std::function<bool(const uint8_t* data, uint32_t length, uint32_t clientId, const StreamRead& read)>;
  // A connection ended (closed or reset by its client, or dropped by the
  // server), after the last of its packets was handed on; not for the
  // connections still open when the server stops.
  using ClosedHandler = std::function<void(uint32_t clientId)>;
  // A connection's reader woke between its packets (at least every tenth
  // of a second while it reads): false ends the connection as a packet not
  // taken does.
  using IdleHandler = std::function<bool(uint32_t clientId)>;
  // Whether something the client timed is still to come: held until its
  // time, or not yet performed by the engine. The end of a client's stream
  // waits for it (none: nothing is waited for).
  using TimedPendingHandler = std::function<bool(uint32_t clientId)>;
  // Bytes of a connection were read, on the thread that reads it ahead,
  // long before the packets they complete may be handed to the packet
  // handler: where the IN ring stands now (StreamRead::place). Must not
  // wait.
  using ReadHandler = std::function<InPlace(uint32_t clientId)>;

  enum class Mode { None, Tcp, UdsStream, Pipe };

  StreamOscTransport() = default;
  // Stops the server if one runs: no handler call is in progress or follows.
  ~StreamOscTransport() override;
  StreamOscTransport(const StreamOscTransport&) = delete;
  StreamOscTransport& operator=(const StreamOscTransport&) = delete;

  // --- Configuration, before start; exactly one of the three endpoints.
  void setTcp(int32_t port, std::string bindAddress);
  void setUdsPath(std::string path);
  void setPipeName(std::string name);
  void setMaxConnections(int32_t count) { mMaxConnections = count; }
  void setPacketHandler(PacketHandler handler) { mHandler = std::move(handler); }
  void setClosedHandler(ClosedHandler handler) { mClosedHandler = std::move(handler); }
  void setIdleHandler(IdleHandler handler) { mIdleHandler = std::move(handler); }
  void setTimedPendingHandler(TimedPendingHandler handler) { mTimedPendingHandler = std::move(handler); }
  void setReadHandler(ReadHandler handler) { mReadHandler = std::move(handler); }
  [[nodiscard]] Mode mode() const { return mMode; }

  // Starts the server; true when one runs afterwards. A TCP port of 0 lets
  // the system pick one. A failure prints
  // "[osc] failed to bind TCP command port <port>", "[osc] failed to bind
  // UDS stream socket <path>" or "[osc] failed to create named pipe <name>"
  // (after the network layer's own line); without an endpoint, "[osc]
  // stream transport started without an endpoint".
  bool start();
  // Stops the server; nothing when none runs. Waits for the sends in
  // progress; later replies and broadcasts are dropped.
  void stop() override;
  // --- CommandTransport: the server starts once the engine runs.
  bool startAfterBoot(const OrvaneEngine& /*engine*/) override { return start(); }
  // The TCP port the server listens on; 0 without a TCP server.
  [[nodiscard]] uint32_t localPort() const;
  [[nodiscard]] size_t unsentReplyBytes(uint32_t clientId) const override;
  [[nodiscard]] bool clientDropped(uint32_t clientId) const override;

  // --- IOscTransport. The notification flag is ignored.
  bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) override;
  // Written at the pace the client reads, as the replies to what it sends
  // are; not counted against the most of its replies that may wait.
  bool sendOwed(uint32_t clientId, const uint8_t* data, uint32_t length) override;
  void broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) override;
  bool hasSubscribers(Topic topic) override { return !mLists[topic].empty(); }
  // True when the id was added (not 0 and not listed yet).
  bool subscribe(Topic topic, uint32_t clientId) override;
  // Connections have no ports to send to.
  void subscribePort(Topic, int32_t) override {}
  void unsubscribe(Topic topic, uint32_t clientId) override { mLists[topic].remove(clientId); }
  void unsubscribeAll(Topic topic) override { mLists[topic].clear(); }

  // The ids on one list, for tests.
  [[nodiscard]] std::vector<uint32_t> subscribers(Topic topic) const { return mLists[topic].snapshot(); }

 private:
  // The server's handlers.
  bool onMessage(uint32_t connectionId, std::span<const uint8_t> packet, const StreamRead& read = {});
  [[nodiscard]] static uint64_t markOf(InPlace place);
  [[nodiscard]] static StreamRead streamReadOf(const osc_net::FrameRead& read);
  bool onEndOfStream(uint32_t connectionId);
  // Hands the engine the sync an ended client is owed, once it may go; true
  // meanwhile and once handed on, false when it could not be.
  bool handOnEnd(uint32_t connectionId);
  void onDisconnect(uint32_t connectionId);
  // A reply or an owed answer to the client.
  bool sendTo(uint32_t clientId, const uint8_t* data, uint32_t length, bool owed);

  Mode mMode = Mode::None;
  int32_t mTcpPort = 0;
  std::string mBindAddress;
  std::string mPath;
  int32_t mMaxConnections = 4;
  PacketHandler mHandler;
  ClosedHandler mClosedHandler;
  IdleHandler mIdleHandler;
  ReadHandler mReadHandler;
  TimedPendingHandler mTimedPendingHandler;
  // The server, owned by start and stop.
  std::unique_ptr<osc_net::CommandServer> mOwnedServer;
  // Published once the server's start has returned; read by every send.
  std::atomic<osc_net::CommandServer*> mServer{nullptr};
  PassGate mGate;
  // Connection ids, as many as there are connections.
  SubscriberLists<uint32_t> mLists;
  EndOfStreamSync mEnds;
};

}  // namespace orvane
