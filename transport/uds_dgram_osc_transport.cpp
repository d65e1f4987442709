#include "transport/uds_dgram_osc_transport.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/host_log.h"
#include "platform/thread_start.h"
#include "platform/unix_datagram_socket.h"
#include "platform/unix_receiver_queue.h"

namespace orvane {
namespace {

// The largest datagram taken; a longer one is refused whole, as over UDP:
// performing what was cut would run part of a bundle.
constexpr size_t kReceiveBytes = 65536;
// How often the receive thread looks at the stop flag.
constexpr std::chrono::milliseconds kWake{100};

}  // namespace

UdsDgramOscTransport::UdsDgramOscTransport() = default;

UdsDgramOscTransport::~UdsDgramOscTransport() { stop(); }

bool UdsDgramOscTransport::start() {
  if (mSocket) return true;
  std::string error;
  mSocket = platform::UnixDatagramSocket::bind(mPath, &error);
  if (!mSocket) {
    platform::hostLog("[osc] UDS dgram bind %s failed: %s\n[osc] failed to bind UDS dgram socket %s\n", mPath.c_str(),
                      error.c_str(), mPath.c_str());
    return false;
  }
  mQueues = std::make_unique<DatagramReplyQueues>(*mSocket);
  mQueues->onGone([this](const std::string& path) {
    std::lock_guard lock(mGoneMutex);
    mGone.insert(path);
  });
  if (const platform::ThreadStart started = mQueues->start(); !started) {
    platform::hostLog("[osc] UDS dgram %s: no thread to send: %s\n", mPath.c_str(), started.reason().c_str());
    mQueues.reset();
    mSocket.reset();
    return false;
  }
  mStop.store(false);
  if (const platform::ThreadStart started = platform::startThread(mReceiver, "ov-osc-udsdg", [this] { receiveLoop(); });
      !started) {
    platform::hostLog("[osc] UDS dgram %s: no thread to receive: %s\n", mPath.c_str(), started.reason().c_str());
    mQueues.reset();
    mSocket.reset();
    return false;
  }
  mGate.open();
  return true;
}

void UdsDgramOscTransport::stop() {
  // No send is on the socket once the gate is shut.
  mGate.close();
  mStop.store(true);
  if (mReceiver.joinable()) mReceiver.join();
  mQueues.reset();  // its writer ends before the socket goes
  mSocket.reset();
}

void UdsDgramOscTransport::receiveLoop() {
  std::vector<uint8_t> buffer(kReceiveBytes);
  bool toldOfUnbound = false;
  while (!mStop.load()) {
    endGoneClients();
    const auto r = mSocket->receiveFrom(buffer, kWake);
    if (r.status == platform::UnixDatagramSocket::ReceiveStatus::Failed) {
      std::this_thread::sleep_for(kWake);  // never a busy loop on a broken socket
      continue;
    }
    if (r.status != platform::UnixDatagramSocket::ReceiveStatus::Datagram) continue;
    if (r.truncated) {
      platform::hostLog("[osc] UDS dgram: refused a datagram of %zu bytes (more than %zu)\n", r.fullSize,
                        kReceiveBytes);
      continue;
    }
    if (r.peerPath.empty() && !toldOfUnbound) {
      // Every such sender shares this one nameless client; once is enough
      // to tell the operator why some client hears nothing.
      toldOfUnbound = true;
      platform::hostLog(
          "[osc] UDS dgram: a client with no address (a socket not bound) is served but cannot be answered; "
          "a client that wants replies binds its socket to a path or an abstract name\n");
    }
    if (!r.peerPath.empty()) mQueues->heardFrom(r.peerPath);
    const uint32_t id = mClients.lookup(r.peerPath, kPathPort);
    if (mHandler) mHandler(buffer.data(), static_cast<uint32_t>(r.size), id);
  }
}

void UdsDgramOscTransport::endGoneClients() {
  std::unordered_set<std::string> gone;
  {
    std::lock_guard lock(mGoneMutex);
    if (mGone.empty()) return;
    gone.swap(mGone);
  }
  std::unordered_set<std::string> again;
  for (const std::string& path : gone) {
    const std::optional<uint32_t> id = mClients.idOf(path, kPathPort);
    if (!id) continue;
    // Asked on this thread, after every packet the path's old socket sent
    // and before any a new one sends: a socket bound there since keeps what
    // the path holds.
    if (platform::receiverAt(path).state != platform::ReceiverAt::State::None) continue;
    mLists.removeEverywhere(UdpEndpoint{path, kPathPort});
    if (mGoneHandler && !mGoneHandler(*id)) again.insert(path);
  }
  if (again.empty()) return;
  std::lock_guard lock(mGoneMutex);
  mGone.merge(again);
}

bool UdsDgramOscTransport::sendTo(const std::string& path, const uint8_t* data, uint32_t length) const {
  const auto pass = mGate.enter();
  if (!pass || path.empty()) return false;
  return mQueues->send(path, std::span<const uint8_t>(data, length));
}

bool UdsDgramOscTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool /*notification*/) {
  if (clientId == 0) return false;
  // Copied out of the table, so the send runs without its mutex.
  const std::optional<UdpEndpoint> to = mClients.find(clientId);
  return to && sendTo(to->host, data, length);
}

void UdsDgramOscTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  const auto& list = mLists[topic];
  if (list.empty()) return;
  const std::optional<UdpEndpoint> except = exceptClient != kNoClient ? mClients.find(exceptClient) : std::nullopt;
  for (const UdpEndpoint& to : list.snapshot()) {
    if (to != except) (void)sendTo(to.host, data, length);
  }
}

bool UdsDgramOscTransport::subscribe(Topic topic, uint32_t clientId) {
  if (clientId == kNoClient) return false;
  const std::optional<UdpEndpoint> address = mClients.find(clientId);
  return address && address->addressable() && mLists[topic].add(*address);
}

void UdsDgramOscTransport::unsubscribe(Topic topic, uint32_t clientId) {
  if (clientId == kNoClient) return;
  if (const std::optional<UdpEndpoint> address = mClients.find(clientId)) mLists[topic].remove(*address);
}

}  // namespace orvane
