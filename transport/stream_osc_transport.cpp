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
  if (mServer != nullptr) return true;
  const auto maximum = static_cast<uint32_t>(std::max<int32_t>(mMaxConnections, 1));
  const auto pathLength = static_cast<uint32_t>(mPath.size());
  switch (mMode) {
    case Mode::Tcp:
      // Port 0 lets the system pick one (see localPort); above 65535 the
      // server start refuses it.
      if (mTcpPort >= 0)
        mServer =
            osc_net::osc_stream_server_start(this, &onMessage, &onDisconnect, static_cast<uint32_t>(mTcpPort),
                                             mBindAddress.data(), static_cast<uint32_t>(mBindAddress.size()), maximum);
      if (mServer == nullptr) platform::hostLog("[osc] failed to bind TCP command port %d\n", mTcpPort);
      break;
    case Mode::UdsStream:
      mServer =
          osc_net::osc_uds_stream_server_start(this, &onMessage, &onDisconnect, mPath.data(), pathLength, maximum);
      if (mServer == nullptr) platform::hostLog("[osc] failed to bind UDS stream socket %s\n", mPath.c_str());
      break;
    case Mode::Pipe:
      mServer = osc_net::osc_pipe_server_start(this, &onMessage, &onDisconnect, mPath.data(), pathLength, maximum);
      if (mServer == nullptr) platform::hostLog("[osc] failed to create named pipe %s\n", mPath.c_str());
      break;
    case Mode::None: platform::hostLogText("[osc] stream transport started without an endpoint\n"); break;
  }
  if (mServer != nullptr) mGate.open();
  return mServer != nullptr;
}

void StreamOscTransport::stop() {
  // No send is inside the server once the gate is shut.
  mGate.close();
  osc_net::osc_stream_server_stop(mServer);
  mServer = nullptr;
}

uint32_t StreamOscTransport::localPort() const { return osc_net::osc_stream_local_port(mServer); }

bool StreamOscTransport::onMessage(void* context, uint32_t connectionId, const uint8_t* data, uint32_t length) {
  auto* self = static_cast<StreamOscTransport*>(context);
  return !self->mHandler || self->mHandler(data, length, connectionId);
}

void StreamOscTransport::onDisconnect(void* context, uint32_t connectionId) {
  static_cast<StreamOscTransport*>(context)->mLists.removeEverywhere(connectionId);
}

bool StreamOscTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool /*notification*/) {
  const auto pass = mGate.enter();
  if (!pass || clientId == 0) return false;
  return osc_net::osc_stream_send(mServer, clientId, data, length);
}

bool StreamOscTransport::subscribe(Topic topic, uint32_t clientId) {
  return clientId != kNoClient && mLists[topic].add(clientId);
}

void StreamOscTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  const auto pass = mGate.enter();
  if (!pass) return;
  // Sent from a copy: a slow client's write never holds the lock.
  for (const uint32_t id : mLists[topic].snapshot()) {
    if (id != exceptClient) (void)osc_net::osc_stream_send(mServer, id, data, length);
  }
}

}  // namespace orvane
