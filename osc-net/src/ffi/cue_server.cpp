/*
 * Runs at most one cue server per handle and turns what it receives into packet callback calls.
 * osc_net_configure_cue_server stores the cues-on flag, then under the handle's mutex keeps, stops
 * or replaces the server. startCueServer tries both address families and starts a receive thread
 * for each socket that bound. On that thread cue_server_thread checks the flag, decodes the
 * datagram and passes it to wrap_external_cue, so the callback runs there too, possibly on both
 * threads at once.
 */
#include "osc-net/src/ffi/cue_server.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "osc-net/src/ffi/osc_net_handle.h"
#include "osc-net/src/udp/udp_bind.h"
#include "osc/src/osc/osc_encoder.h"
#include "platform/host_log.h"
#include "platform/socket_address.h"

namespace orvane::osc_net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;

constexpr const char* kThreadName = "ov-osc-cue";

std::atomic<uint32_t> gMalformedCues{0};

void noteMalformed(const std::string& host, size_t bytes) {
  // fetch_add gives each caller its own earlier count, also across threads: 0 to 4 print a line,
  // and 5, the sixth datagram, is only counted.
  const uint32_t before = gMalformedCues.fetch_add(1, std::memory_order_relaxed);
  if (before < kMalformedCueLines) {
    platform::hostLogText("[osc] dropped malformed inbound OSC from " + host + " (" + std::to_string(bytes) +
                          " bytes)\n");
  }
}

// Starts the threads of a new cue server on port, or gives none when neither
// family could be bound. Called under the handle's mutex.
std::unique_ptr<CueServer> startCueServer(OscNetHandle& handle, uint16_t port, bool loopbackOnly) {
  const SocketAddress v4 = loopbackOnly ? platform::ipv4Loopback(port) : platform::ipv4Any(port);
  const SocketAddress v6 = loopbackOnly ? platform::ipv6Loopback(port) : platform::ipv6Any(port);
  const char* mode = loopbackOnly ? "loopback only" : "all interfaces";
  const std::string portText = std::to_string(port);

  std::string error;
  UdpSocket s4 = UdpSocket::bind(v4, false, &error);
  if (!s4.isOpen())
    platform::hostLogText("[osc] cue server IPv4 bind on port " + portText + " failed: " + error + "\n");
  // An IPv6-only socket leaves the IPv4 side of the port alone, so both families can hold the same
  // number.
  UdpSocket s6 = bind_udp_v6_only(v6, &error);
  if (!s6.isOpen())
    platform::hostLogText("[osc] cue server IPv6 bind on port " + portText + " failed: " + error + "\n");
  if (!s4.isOpen() && !s6.isOpen()) return nullptr;

  auto server = std::make_unique<CueServer>();
  // The handle outlives the threads: every path that drops a CueServer
  // (restart, stop, osc_net_destroy) joins them first.
  const auto body = [&cuesOn = handle.cuesOn, callback = handle.callback, context = handle.context](
                        const UdpSocket& s, const std::atomic<bool>& stop) {
    cue_server_thread(s, stop, cuesOn, callback, context);
  };
  // Pointers, because each bound socket is moved out into its thread below.
  const std::pair<UdpSocket*, const char*> sockets[] = {{&s4, "IPv4"}, {&s6, "IPv6"}};
  for (const auto& [socket, family] : sockets) {
    if (!socket->isOpen()) continue;
    if (server->threads.start(std::move(*socket), kThreadName, body)) {
      platform::hostLogText("[osc] cue server listening on port " + portText + " " + family + " (" + mode + ")\n");
    }
  }
  return server;
}

}  // namespace

uint32_t malformed_cue_count() { return gMalformedCues.load(std::memory_order_relaxed); }

void wrap_external_cue(OscPacketCallback callback, void* context, std::string_view host, uint16_t port,
                       const osc::DecodedOscPacket& packet) {
  // Depth first, so messages keep their order in the data; an empty bundle makes no call.
  if (packet.isBundle) {
    for (const osc::DecodedOscPacket& element : packet.elements) {
      wrap_external_cue(callback, context, host, port, element);
    }
    return;
  }
  std::vector<osc::OscArg> args;
  // Three leading arguments, then the cue's own: "/go" with the argument 7 from port 9000 becomes
  // host, 9000, "/go", 7.
  args.reserve(3 + packet.message.args.size());
  args.push_back(osc::OscArg::string(host));
  args.push_back(osc::OscArg::int32(port));
  args.push_back(osc::OscArg::string(packet.message.address));
  args.insert(args.end(), packet.message.args.begin(), packet.message.args.end());
  const std::vector<uint8_t> bytes = osc::osc_encode_message(kExternalCueAddress, args);
  if (callback) callback(context, kOscPacketExternalCue, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void cue_server_thread(const UdpSocket& socket, const std::atomic<bool>& stop, const std::atomic<bool>& cuesOn,
                       OscPacketCallback callback, void* context) {
  receive_datagrams(socket, stop, [&](std::span<const uint8_t> data, const SocketAddress& from) {
    // Checked for each datagram before any decoding, so malformed ones are not counted while cues
    // are off.
    if (!cuesOn.load(std::memory_order_relaxed)) return;
    const std::string host = platform::ipText(from);
    const auto packet = osc::osc_decode_packet(data, 0);
    if (!packet) {
      noteMalformed(host, data.size());
      return;
    }
    wrap_external_cue(callback, context, host, from.port, *packet);
  });
}

void osc_net_configure_cue_server(OscNetHandle* handle, int32_t port, int32_t loopbackOnly, int32_t cuesOn) {
  if (!handle) return;
  // Before the mutex, so that switching cues off takes effect at once, also
  // while another configuration is rebinding.
  handle->cuesOn.store(cuesOn != 0, std::memory_order_relaxed);
  const bool loopback = loopbackOnly != 0;

  // Held through the joins and binds below, so a second configuration waits for the first. A stop
  // or restart must not come from the packet callback on a cue thread, since that thread would be
  // joining itself.
  std::lock_guard lock(handle->mutex);
  if (port < 1) {
    handle->cueServer.reset();
    handle->cuePort = 0;
    return;
  }
  // Keeps the low 16 bits: 70000 becomes 4464.
  const auto port16 = static_cast<uint16_t>(port & 0xFFFF);
  if (handle->cueServer && handle->cuePort == port16 && handle->loopbackOnly == loopback) return;

  // The old server goes before the new one binds, because its sockets may hold the same port, as
  // when only the loopback flag changes.
  handle->cueServer.reset();
  auto server = startCueServer(*handle, port16, loopback);
  // Nothing bound: the stored port and flag stay, so the same call made again
  // is a restart and tries again.
  if (!server) return;
  handle->cueServer = std::move(server);
  handle->cuePort = port16;
  handle->loopbackOnly = loopback;
}

}  // namespace orvane::osc_net
