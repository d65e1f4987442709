#include "transport/stream_osc_transport.h"

#include <algorithm>
#include <cstdio>

#include "osc-net/src/pipe/pipe_server.h"
#include "osc-net/src/stream/stream_server.h"
#include "platform/host_log.h"

namespace orvane {

// The reader keeps where the IN ring stood with each frame it read, as the
// mark its server carries.
uint64_t StreamOscTransport::markOf(InPlace place) { return (uint64_t{place.bringUp} << 32) | place.sequence; }

StreamRead StreamOscTransport::streamReadOf(const osc_net::FrameRead& read) {
  return StreamRead{.came = PacketCame{read.systemTime100ns},
                    .place = InPlace{.bringUp = static_cast<uint32_t>(read.mark >> 32),
                                     .sequence = static_cast<uint32_t>(read.mark)}};
}

StreamOscTransport::~StreamOscTransport() { stop(); }

void StreamOscTransport::setTcp(int32_t port, std::string bindAddress) {
  mMode = Mode::Tcp;
  mTcpPort = port;
  mBindAddress = std::move(bindAddress);
}

void StreamOscTransport::setUdsPath(std::string path) {
  mMode = Mode::UdsStream;
  mPath = std::move(path);
}

void StreamOscTransport::setPipeName(std::string name) {
  mMode = Mode::Pipe;
  mPath = std::move(name);
}

bool StreamOscTransport::start() {
  if (mServer.load() != nullptr) return true;
  osc_net::StreamServerOptions streamOptions;
  streamOptions.maxConnections = static_cast<uint32_t>(std::max<int32_t>(mMaxConnections, 1));
  osc_net::PipeServerOptions pipeOptions;
  pipeOptions.maxConnections = streamOptions.maxConnections;
  const osc_net::CommandServer::Handlers handlers{
      .onMessage = [this](uint32_t id, std::span<const uint8_t> packet,
                          const osc_net::FrameRead& read) { return onMessage(id, packet, streamReadOf(read)); },
      .onDisconnect = [this](uint32_t id) { onDisconnect(id); },
      .onEndOfStream = [this](uint32_t id) { return onEndOfStream(id); },
      .onIdle = [this](uint32_t id) { return (!mIdleHandler || mIdleHandler(id)) && handOnEnd(id); },
      .holdsForLater = [this](uint32_t id) { return mTimedPendingHandler && mTimedPendingHandler(id); },
      .onRead = [this](uint32_t id) { return mReadHandler ? markOf(mReadHandler(id)) : 0; }};
  // A client may connect, and its first commands be performed, before the
  // server's start returns here: the gate is open by then, and onMessage
  // holds each packet until the server is published below, so no reply can
  // come before the transport can send it.
  mGate.open();
  std::unique_ptr<osc_net::CommandServer> server;
  switch (mMode) {
    case Mode::Tcp:
      // Port 0 lets the system pick one (see localPort); above 65535 the
      // server start refuses it.
      if (mTcpPort >= 0)
        server =
            osc_net::StreamServer::startTcp(static_cast<uint32_t>(mTcpPort), mBindAddress, streamOptions, handlers);
      if (server == nullptr) platform::hostLog("[osc] failed to bind TCP command port %d\n", mTcpPort);
      break;
    case Mode::UdsStream:
      server = osc_net::StreamServer::startUnix(mPath, streamOptions, handlers);
      if (server == nullptr) platform::hostLog("[osc] failed to bind UDS stream socket %s\n", mPath.c_str());
      break;
    case Mode::Pipe:
      server = osc_net::PipeServer::start(mPath, pipeOptions, handlers);
      if (server == nullptr) platform::hostLog("[osc] failed to create named pipe %s\n", mPath.c_str());
      break;
    case Mode::None: platform::hostLogText("[osc] stream transport started without an endpoint\n"); break;
  }
  if (server == nullptr) {
    mGate.close();
    return false;
  }
  mOwnedServer = std::move(server);
  mServer.store(mOwnedServer.get(), std::memory_order_release);
  mServer.notify_all();
  return true;
}

void StreamOscTransport::stop() {
  // No send is inside the server once the gate is shut. The server is
  // forgotten only once it has stopped: a packet that comes in meanwhile
  // must not wait for a server to be published.
  mGate.close();
  mOwnedServer.reset();
  mServer.store(nullptr);
}

uint32_t StreamOscTransport::localPort() const {
  const osc_net::CommandServer* server = mServer.load();
  return server != nullptr ? server->localPort() : 0;
}

size_t StreamOscTransport::unsentReplyBytes(uint32_t clientId) const {
  const osc_net::CommandServer* server = mServer.load(std::memory_order_acquire);
  return server != nullptr ? server->unsentBytes(clientId) : 0;
}

bool StreamOscTransport::clientDropped(uint32_t clientId) const {
  const osc_net::CommandServer* server = mServer.load(std::memory_order_acquire);
  return server != nullptr && server->dropped(clientId);
}

bool StreamOscTransport::onMessage(uint32_t connectionId, std::span<const uint8_t> packet, const StreamRead& read) {
  // A connection exists only once the server's start has succeeded, so the
  // server is published within moments; its packet waits for that.
  mServer.wait(nullptr, std::memory_order_acquire);
  return !mHandler || mHandler(packet.data(), static_cast<uint32_t>(packet.size()), connectionId, read);
}

bool StreamOscTransport::onEndOfStream(uint32_t connectionId) {
  // Without a handler no sync would ever be answered.
  if (!mHandler) return false;
  mEnds.end(connectionId);
  return handOnEnd(connectionId);
}

bool StreamOscTransport::handOnEnd(uint32_t connectionId) {
  // A sync answers once what came before it is answered, not what waits for
  // its time: the end's goes once nothing the client timed is still to come.
  if (!mEnds.owed(connectionId) || (mTimedPendingHandler && mTimedPendingHandler(connectionId))) return true;
  const std::vector<uint8_t> sync = mEnds.take(connectionId);
  if (onMessage(connectionId, sync)) return true;
  mEnds.forget(connectionId);
  return false;
}

void StreamOscTransport::onDisconnect(uint32_t connectionId) {
  mEnds.forget(connectionId);
  mLists.removeEverywhere(connectionId);
  if (mClosedHandler) mClosedHandler(connectionId);
}

bool StreamOscTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool /*notification*/) {
  return sendTo(clientId, data, length, false);
}

bool StreamOscTransport::sendOwed(uint32_t clientId, const uint8_t* data, uint32_t length) {
  return sendTo(clientId, data, length, true);
}

bool StreamOscTransport::sendTo(uint32_t clientId, const uint8_t* data, uint32_t length, bool owed) {
  const auto pass = mGate.enter();
  if (!pass || clientId == 0) return false;
  osc_net::CommandServer* server = mServer.load(std::memory_order_acquire);
  if (server == nullptr || data == nullptr) return false;
  // The answer to the sync behind an ended client's last command (a cold
  // switch's "/fail" of it too): all its replies are queued before it, and
  // nothing is to be said to it.
  if (mEnds.isAnswer(clientId, data, length)) return server->finish(clientId);
  return owed ? server->sendOwed(clientId, {data, length}) : server->send(clientId, {data, length});
}

bool StreamOscTransport::subscribe(Topic topic, uint32_t clientId) {
  return clientId != kNoClient && mLists[topic].add(clientId);
}

void StreamOscTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  const auto pass = mGate.enter();
  if (!pass) return;
  osc_net::CommandServer* server = mServer.load(std::memory_order_acquire);
  if (server == nullptr || data == nullptr) return;
  // Sent from a copy: the list's lock is not held while sending.
  for (const uint32_t id : mLists[topic].snapshot()) {
    if (id != exceptClient) (void)server->send(id, {data, length});
  }
}

}  // namespace orvane
