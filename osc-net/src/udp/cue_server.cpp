/*
 * Receives OSC over UDP on an IPv4 and an IPv6 socket and hands each message to the handler,
 * re-encoded with its sender in front. Each socket that could be bound has its own thread, which
 * decodes a datagram, counts it if malformed, or wraps its messages. configure() starts, restarts
 * and stops these threads under the mutex; the switch for cues is an atomic outside it, read for
 * each datagram.
 */
#include "osc-net/src/udp/cue_server.h"

#include <string>
#include <utility>
#include <vector>

#include "osc-net/src/udp/udp_bind.h"
#include "osc/src/osc/osc_encoder.h"
#include "platform/host_log.h"
#include "platform/socket_address.h"

namespace orvane::osc_net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;

constexpr const char* kCueThreadName = "ov-osc-cue";

// Shared by every CueServer in the process, so both the count and the limit on printed lines span
// servers and restarts.
std::atomic<uint32_t> gMalformedCues{0};

void noteMalformed(const std::string& host, size_t bytes) {
  // fetch_add gives each thread a different earlier value, so two receiving threads cannot both
  // claim the same one of the first kMalformedCueLines lines.
  const uint32_t before = gMalformedCues.fetch_add(1, std::memory_order_relaxed);
  if (before < kMalformedCueLines) {
    platform::hostLogText("[osc] dropped malformed inbound OSC from " + host + " (" + std::to_string(bytes) +
                          " bytes)\n");
  }
}

}  // namespace

uint32_t CueServer::malformedCount() { return gMalformedCues.load(std::memory_order_relaxed); }

// Bundles are flattened depth first: the handler gets one call per message, in packet order, and
// none for an empty bundle.
void wrap_external_cue(const CueServer::CueHandler& handler, std::string_view host, uint16_t port,
                       const osc_codec::DecodedOscPacket& packet) {
  if (packet.isBundle) {
    for (const osc_codec::DecodedOscPacket& element : packet.elements) wrap_external_cue(handler, host, port, element);
    return;
  }
  std::vector<osc_codec::OscArg> args;
  // Three places for the sender's host, its port and the original address: "/go" with argument 7
  // from port 9000 is sent on with the arguments host, 9000, "/go", 7.
  args.reserve(3 + packet.message.args.size());
  args.push_back(osc_codec::OscArg::string(host));
  args.push_back(osc_codec::OscArg::int32(port));
  args.push_back(osc_codec::OscArg::string(packet.message.address));
  args.insert(args.end(), packet.message.args.begin(), packet.message.args.end());
  const std::vector<uint8_t> bytes = osc_codec::osc_encode_message(kExternalCueAddress, args);
  if (handler) handler(bytes);
}

CueServer::CueServer(CueHandler handler) : mHandler(std::move(handler)) {}

// The threads are ended here, while mHandler, which they call, still exists.
CueServer::~CueServer() {
  std::lock_guard lock(mMutex);
  mThreads.reset();
}

CueServer::Status CueServer::status() const {
  // configure() holds this mutex while it joins the receiving threads, so a handler must not call
  // status() or configure() on its own server: the join would wait for the handler and the handler
  // for the mutex.
  std::lock_guard lock(mMutex);
  // After a failed restart this reports not running, yet still with the port and mode of the last
  // successful start.
  Status status{mThreads != nullptr, mPort, mLoopbackOnly, {}};
  if (mThreads) status.bound = mThreads->boundAddresses();
  return status;
}

std::unique_ptr<ReceiveThreads> CueServer::start(uint16_t port, bool loopbackOnly) {
  const SocketAddress v4 = loopbackOnly ? platform::ipv4Loopback(port) : platform::ipv4Any(port);
  const SocketAddress v6 = loopbackOnly ? platform::ipv6Loopback(port) : platform::ipv6Any(port);
  const char* mode = loopbackOnly ? "loopback only" : "all interfaces";
  const std::string portText = std::to_string(port);

  std::string error;
  UdpSocket s4 = UdpSocket::bind(v4, false, &error);
  if (!s4.isOpen())
    platform::hostLogText("[osc] cue server IPv4 bind on port " + portText + " failed: " + error + "\n");
  UdpSocket s6 = bind_udp_v6_only(v6, &error);
  if (!s6.isOpen())
    platform::hostLogText("[osc] cue server IPv6 bind on port " + portText + " failed: " + error + "\n");
  // One family is enough to serve, so a host without IPv6 still gets its cues.
  if (!s4.isOpen() && !s6.isOpen()) return nullptr;

  auto threads = std::make_unique<ReceiveThreads>();
  // This server outlives the threads: every path that drops them (restart,
  // stop, destruction) joins them first.
  const auto body = [this](const UdpSocket& s, const std::atomic<bool>& stop) {
    receive_datagrams(s, stop, [&](std::span<const uint8_t> data, const SocketAddress& from) {
      // Tested before decoding: with cues off, datagrams are still read from the socket but
      // dropped, and malformed ones are not counted.
      if (!mCuesOn.load(std::memory_order_relaxed)) return;
      const std::string host = platform::ipText(from);
      const auto packet = osc_codec::osc_decode_packet(data, 0);
      if (!packet) {
        noteMalformed(host, data.size());
        return;
      }
      wrap_external_cue(mHandler, host, from.port, *packet);
    });
  };
  const std::pair<UdpSocket*, const char*> sockets[] = {{&s4, "IPv4"}, {&s6, "IPv6"}};
  for (const auto& [socket, family] : sockets) {
    if (!socket->isOpen()) continue;
    if (const platform::ThreadStart started = threads->start(std::move(*socket), kCueThreadName, body)) {
      platform::hostLogText("[osc] cue server listening on port " + portText + " " + family + " (" + mode + ")\n");
    } else {
      platform::hostLogText("[osc] cue server " + std::string(family) + " on port " + portText +
                            ": no thread to receive: " + started.reason() + "\n");
    }
  }
  // Reached with nothing running when sockets were bound but every thread was refused; the caller
  // treats it like a failed bind.
  if (threads->size() == 0) return nullptr;
  return threads;
}

void CueServer::configure(int32_t port, bool loopbackOnly, bool cuesOn) {
  // Before the mutex, so that switching cues off takes effect at once, also
  // while another configuration is rebinding.
  mCuesOn.store(cuesOn, std::memory_order_relaxed);

  std::lock_guard lock(mMutex);
  if (port < 1) {
    mThreads.reset();
    mPort = 0;
    return;
  }
  const auto port16 = static_cast<uint16_t>(port & 0xFFFF);
  // A repeated call leaves the sockets open, and a change of cuesOn alone needs no rebinding.
  if (mThreads && mPort == port16 && mLoopbackOnly == loopbackOnly) return;

  // The old sockets go before the new bind, as a change of mode alone asks for the same port
  // again.
  mThreads.reset();
  auto threads = start(port16, loopbackOnly);
  // Nothing bound or no thread to serve it: the stored port and flag stay, so the same call made again
  // is a restart and tries again.
  if (!threads) return;
  mThreads = std::move(threads);
  mPort = port16;
  mLoopbackOnly = loopbackOnly;
}

}  // namespace orvane::osc_net
