// The "/clock/" commands the engine serves itself, after the clock's own
// handler has passed on a message: Link visibility, the peer name, Link
// Audio publishing, channels, inputs and sinks, a Link reset, the clock
// notifications and the peer list. Any other "/clock/" address is answered
// "/clock/unsupported", so that a client never waits for a reply that will
// not come.
//
// Link 3.0.6 keeps its peer table private: "/clock/peers/get" answers no
// peer entries, and its count says so (the peer count is
// "/clock/peers/count/get").
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/control/command_table.h"
#include "engine/host/control/control_args.h"
#include "engine/host/control/engine_control.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/subscribe_reply.h"

namespace orvane {
namespace {

constexpr std::string_view kClockPrefix = "/clock/";
constexpr uint32_t kShortestCommand = 16;
constexpr size_t kInputEntryBytes = 512;

using osc::int32;

struct Call {
  SuperClock& clock;
  OscEgress& egress;
  uint32_t client;
  const uint8_t* bytes;
  uint32_t length;
  std::optional<int32_t> requestId;
  ControlArgs args;

  // A reply to the client, the request id appended for the "get" commands
  // that carry it.
  void send(ControlReply& reply, bool withRequestId = false) {
    if (withRequestId && requestId) reply.args() << int32(*requestId);
    reply.send(egress, client);
  }
};

// Counters are unsigned 64-bit at the source and at most INT32_MAX on the
// wire.
int32 clampCount(uint64_t count) { return static_cast<int32>(count > 0x7FFFFFFFu ? 0x7FFFFFFFu : count); }

void replyFlag(Call& c, const char* address, bool ok) {
  char buffer[64];
  ControlReply reply(buffer, sizeof buffer, address);
  reply.args() << int32(ok ? 1 : 0);
  c.send(reply);
}

// Whether the engine's buses hold [first, first + count): the World's bus
// count, in 64 bits so that no sum wraps.
bool busesExist(int64_t first, int64_t count) {
  const int64_t buses = engine_audio_bus_count();
  return buses >= 1 && first >= 0 && count >= 1 && first + count <= buses;
}

bool visibilitySet(Call& c) {
  const std::optional<int32_t> value = c.args.int32();
  if (!value || *value < 0 || *value > 2) return false;
  c.clock.setLinkVisibility(static_cast<SuperClock::LinkVisibility>(*value));
  return true;
}

bool visibilityGet(Call& c) {
  char buffer[128];
  ControlReply reply(buffer, sizeof buffer, "/clock/visibility.reply");
  reply.args() << int32(static_cast<int32_t>(c.clock.linkVisibility()));
  c.send(reply, true);
  return true;
}

bool publishSet(Call& c) {
  const std::optional<int32_t> flag = c.args.int32();
  if (!flag) return false;
  c.clock.setAudioPublished(*flag != 0);
  return true;
}

bool publishGet(Call& c) {
  char buffer[64];
  ControlReply reply(buffer, sizeof buffer, "/clock/audio/publish.reply");
  reply.args() << int32(c.clock.isAudioPublished() ? 1 : 0);
  c.send(reply, true);
  return true;
}

bool peerNameSet(Call& c) {
  const std::optional<std::string> name = c.args.text();
  if (!name) return false;
  c.clock.setPeerName(name->c_str());
  return true;
}

bool peerNameGet(Call& c) {
  const std::string name = c.clock.peerName();
  char buffer[512];
  ControlReply reply(buffer, sizeof buffer, "/clock/peer_name.reply");
  reply.args() << name.c_str();
  c.send(reply, true);
  return true;
}

bool channelsGet(Call& c) {
  const std::vector<LinkAudioChannelInfo> channels = c.clock.linkAudioChannels();
  char buffer[8192];
  ControlReply reply(buffer, sizeof buffer, "/clock/audio/channels.reply");
  reply.args() << int32(static_cast<int32_t>(channels.size()));
  for (const LinkAudioChannelInfo& ch : channels)
    reply.args() << ch.channelId.c_str() << ch.channelName.c_str() << ch.peerId.c_str() << ch.peerName.c_str();
  c.send(reply);
  return true;
}

bool inputAdd(Call& c) {
  const std::optional<std::string> peer = c.args.text();
  const std::optional<std::string> channel = c.args.text();
  const int32_t bus = c.args.int32().value_or(-1);
  // A private pair of buses: the left at bus, the right at bus + 1.
  const bool ok = peer && channel && bus >= static_cast<int64_t>(engine_first_private_bus()) && busesExist(bus, 2) &&
                  c.clock.addLinkAudioInput(peer->c_str(), channel->c_str(), bus);
  replyFlag(c, "/clock/audio/input/add.reply", ok);
  return true;
}

bool inputRemove(Call& c) {
  const std::optional<std::string> peer = c.args.text();
  const std::optional<std::string> channel = c.args.text();
  if (peer && channel) c.clock.removeLinkAudioInput(peer->c_str(), channel->c_str());
  return true;
}

bool inputClear(Call& c) {
  c.clock.clearLinkAudioInputs();
  return true;
}

bool inputLatencySet(Call& c) {
  const std::optional<std::string> peer = c.args.text();
  const std::optional<std::string> channel = c.args.text();
  const float latency = c.args.float32().value_or(-1.f);
  const bool ok = peer && channel && std::isfinite(latency) && latency >= 0.f &&
                  c.clock.setLinkAudioInputLatency(peer->c_str(), channel->c_str(), latency);
  replyFlag(c, "/clock/audio/input/latency/set.reply", ok);
  return true;
}

bool sinkAdd(Call& c) {
  const std::optional<std::string> name = c.args.text();
  const int32_t bus = c.args.int32().value_or(-1);
  const int32_t count = c.args.int32().value_or(-1);
  // The sink reads its buses every block: they must all exist.
  const bool ok = name && bus >= 0 && count > 0 && busesExist(bus, count) &&
                  c.clock.addLinkAudioSink(name->c_str(), bus, static_cast<uint32_t>(count));
  replyFlag(c, "/clock/audio/sink/add.reply", ok);
  return true;
}

bool sinkRemove(Call& c) {
  if (const std::optional<std::string> name = c.args.text()) c.clock.removeLinkAudioSink(name->c_str());
  return true;
}

bool sinksGet(Call& c) {
  const std::vector<LinkAudioSinkInfo> sinks = c.clock.linkAudioSinks();
  char buffer[4096];
  ControlReply reply(buffer, sizeof buffer, "/clock/audio/sinks.reply");
  reply.args() << int32(static_cast<int32_t>(sinks.size()));
  for (const LinkAudioSinkInfo& sink : sinks) {
    reply.args() << sink.name.c_str() << int32(sink.bus) << int32(static_cast<int32_t>(sink.channels))
                 << int32(sink.active ? 1 : 0);
  }
  c.send(reply);
  return true;
}

bool inputsGet(Call& c) {
  const std::vector<LinkAudioInputInfo> inputs = c.clock.linkAudioInputs();
  // Grows with the list; built on the gateway thread, never the audio thread.
  std::vector<char> buffer((inputs.size() + 2) * kInputEntryBytes);
  ControlReply reply(buffer.data(), buffer.size(), "/clock/audio/inputs.reply");
  reply.args() << int32(static_cast<int32_t>(inputs.size()));
  for (const LinkAudioInputInfo& in : inputs) {
    reply.args() << in.peerName.c_str() << in.channelName.c_str() << int32(in.bus)
                 << int32(static_cast<int32_t>(in.sampleRate)) << int32(static_cast<int32_t>(in.channels))
                 << in.bufferedSeconds * 1000.f << int32(in.state) << clampCount(in.overflows) << clampCount(in.lost)
                 << clampCount(in.received) << clampCount(in.duplicates) << static_cast<float>(in.latency);
  }
  c.send(reply);
  return true;
}

bool reset(Call& c) {
  const SuperClock::LinkVisibility visibility = c.clock.linkVisibility();
  c.clock.setLinkVisibility(SuperClock::LinkVisibility::Off);
  if (visibility != SuperClock::LinkVisibility::Off) c.clock.setLinkVisibility(visibility);
  return true;
}

bool notifySubscribe(Call& c) {
  (void)c.egress.subscribe(Topic::Clock, c.client);
  sendSubscribeReply(&c.egress, c.client, c.bytes, c.length, "/clock/notify/subscribe.reply");
  char tempoBuffer[64];
  ControlReply tempo(tempoBuffer, sizeof tempoBuffer, "/clock/notify/tempo");
  tempo.args() << c.clock.tempo();
  tempo.notify(c.egress, c.client);
  char peersBuffer[64];
  ControlReply peers(peersBuffer, sizeof peersBuffer, "/clock/notify/peers");
  peers.args() << int32(static_cast<int32_t>(c.clock.numPeers()));
  peers.notify(c.egress, c.client);
  return true;
}

bool notifyUnsubscribe(Call& c) {
  c.egress.unsubscribe(Topic::Clock, c.client);
  return true;
}

bool peersGet(Call& c) {
  // The count is the number of entries that follow, so that a client reading
  // seven fields per counted peer reads the message whole; Link's own peer
  // count, which may be larger than what the session can name, is
  // "/clock/peers/count/get".
  const std::vector<LinkPeerInfo> peers = c.clock.linkPeers();
  char buffer[32768];
  ControlReply reply(buffer, sizeof buffer, "/clock/peers.reply");
  reply.args() << clampCount(peers.size());
  for (const LinkPeerInfo& p : peers) {
    reply.args() << p.id.c_str() << p.gatewayAddress.c_str() << int32(p.loopback ? 1 : 0) << p.endpointAddress.c_str()
                 << int32(p.endpointPort) << p.audioAddress.c_str() << int32(p.audioPort);
  }
  c.send(reply);
  return true;
}

constexpr CommandRow<bool (*)(Call&)> kCommands[] = {
    {"/clock/visibility", visibilitySet},
    {"/clock/visibility/get", visibilityGet},
    {"/clock/audio/publish/set", publishSet},
    {"/clock/audio/publish/get", publishGet},
    {"/clock/peer_name/set", peerNameSet},
    {"/clock/peer_name/get", peerNameGet},
    {"/clock/audio/channels/get", channelsGet},
    {"/clock/audio/input/add", inputAdd},
    {"/clock/audio/input/remove", inputRemove},
    {"/clock/audio/input/clear", inputClear},
    {"/clock/audio/input/latency/set", inputLatencySet},
    {"/clock/audio/sink/add", sinkAdd},
    {"/clock/audio/sink/remove", sinkRemove},
    {"/clock/audio/sinks/get", sinksGet},
    {"/clock/audio/inputs/get", inputsGet},
    {"/clock/reset", reset},
    {"/clock/notify/subscribe", notifySubscribe},
    {"/clock/notify/unsubscribe", notifyUnsubscribe},
    {"/clock/peers/get", peersGet},
};

}  // namespace

bool EngineControl::handleLinkCommand(const DrainCallCtx& call, const uint8_t* message, uint32_t length) {
  if (mClock == nullptr || message == nullptr || length < kShortestCommand ||
      std::memcmp(message, kClockPrefix.data(), kClockPrefix.size()) != 0) {
    return false;
  }
  const char* data = reinterpret_cast<const char*>(message);
  OscEgress* egress = mEgress;
  const uint32_t client = call.sourceId;
  const SuperClock::ReplyFunction replyToClient = [egress, client](const char* bytes, uint32_t size) {
    if (egress) (void)egress->reply(client, reinterpret_cast<const uint8_t*>(bytes), size);
  };
  if (mClock->handleClockCommand(data, length, replyToClient)) return true;

  // From here on a message that cannot be read, or a reply that does not
  // fit, ends the command as handled with nothing more sent.
  if (egress == nullptr || !isWellFormedControlMessage(message, length)) return true;
  try {
    const osc::ReceivedMessage parsed(osc::ReceivedPacket(data, static_cast<osc::osc_bundle_element_size_t>(length)));
    const std::string_view address = parsed.AddressPattern();
    if (const auto* command = findCommand(kCommands, address)) {
      Call c{*mClock, *egress, client, message, length, lastInt32Argument(parsed), ControlArgs(parsed)};
      return command->run(c);
    }
    send_clock_unsupported(data, length, replyToClient);
  } catch (const osc::Exception&) {}
  return true;
}

}  // namespace orvane
