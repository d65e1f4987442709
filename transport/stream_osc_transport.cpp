#include "transport/stream_osc_transport.h"

#include <algorithm>
#include <cstdio>

#include "osc-net/src/pipe/osc_pipe.h"
#include "osc-net/src/stream/osc_stream.h"
#include "platform/host_log.h"

namespace orvane {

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
  const auto maximum = static_cast<uint32_t>(std::max<int32_t>(mMaxConnections, 1));
  const auto pathLength = static_cast<uint32_t>(mPath.size());
  // A client may connect, and its first commands be performed, before the
  // server's start returns here: the gate is open by then, and onMessage
  // holds each packet until the server is published below, so no reply can
  // come before the transport can send it.
  mGate.open();
  osc_net::CommandServer* server = nullptr;
  switch (mMode) {
    case Mode::Tcp:
      // Port 0 lets the system pick one (see localPort); above 65535 the
      // server start refuses it.
      if (mTcpPort >= 0)
        server =
            osc_net::osc_stream_server_start(this, &onMessage, &onDisconnect, static_cast<uint32_t>(mTcpPort),
                                             mBindAddress.data(), static_cast<uint32_t>(mBindAddress.size()), maximum);
      if (server == nullptr) platform::hostLog("[osc] failed to bind TCP command port %d\n", mTcpPort);
      break;
    case Mode::UdsStream:
      server = osc_net::osc_uds_stream_server_start(this, &onMessage, &onDisconnect, mPath.data(), pathLength, maximum);
      if (server == nullptr) platform::hostLog("[osc] failed to bind UDS stream socket %s\n", mPath.c_str());
      break;
    case Mode::Pipe:
      server = osc_net::osc_pipe_server_start(this, &onMessage, &onDisconnect, mPath.data(), pathLength, maximum);
      if (server == nullptr) platform::hostLog("[osc] failed to create named pipe %s\n", mPath.c_str());
      break;
    case Mode::None: platform::hostLogText("[osc] stream transport started without an endpoint\n"); break;
  }
  if (server == nullptr) {
    mGate.close();
    return false;
  }
  mServer.store(server, std::memory_order_release);
  mServer.notify_all();
  return true;
}

void StreamOscTransport::stop() {
  // No send is inside the server once the gate is shut. The server is
  // forgotten only once it has stopped: a packet that comes in meanwhile
  // must not wait for a server to be published.
  mGate.close();
  osc_net::osc_stream_server_stop(mServer.load());
  mServer.store(nullptr);
}

uint32_t StreamOscTransport::localPort() const { return osc_net::osc_stream_local_port(mServer.load()); }

bool StreamOscTransport::onMessage(void* context, uint32_t connectionId, const uint8_t* data, uint32_t length) {
  auto* self = static_cast<StreamOscTransport*>(context);
  // A connection exists only once the server's start has succeeded, so the
  // server is published within moments; its packet waits for that.
  self->mServer.wait(nullptr, std::memory_order_acquire);
  return !self->mHandler || self->mHandler(data, length, connectionId);
}

void StreamOscTransport::onDisconnect(void* context, uint32_t connectionId) {
  static_cast<StreamOscTransport*>(context)->mLists.removeEverywhere(connectionId);
}

bool StreamOscTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool /*notification*/) {
  const auto pass = mGate.enter();
  if (!pass || clientId == 0) return false;
  return osc_net::osc_stream_send(mServer.load(std::memory_order_acquire), clientId, data, length);
}

bool StreamOscTransport::subscribe(Topic topic, uint32_t clientId) {
  return clientId != kNoClient && mLists[topic].add(clientId);
}

void StreamOscTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  const auto pass = mGate.enter();
  if (!pass) return;
  osc_net::CommandServer* server = mServer.load(std::memory_order_acquire);
  // Sent from a copy: the list's lock is not held while sending.
  for (const uint32_t id : mLists[topic].snapshot()) {
    if (id != exceptClient) (void)osc_net::osc_stream_send(server, id, data, length);
  }
}

}  // namespace orvane
