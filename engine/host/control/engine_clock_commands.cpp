// The "/clock/" commands the engine serves itself, after the clock's own
// handler has passed on a message: Link visibility, the peer name, Link
// Audio publishing, channels, inputs and sinks, a Link reset, the clock
// notifications and the peer list. Any other "/clock/" address is answered
// "/clock/unsupported" (by the control side's door, refuseLinkCommand), so
// that a client never waits for a reply that will not come.
//
// A setter whose value is missing or refused, and a text longer than its
// row's bound or not UTF-8 (refused by the door), is answered
// "/clock/unsupported" as the clock's own verbs answer theirs. Every name a
// command keeps and a later reply echoes (the peer name, a sink's name, an
// input's peer and channel) is bounded at the command that takes it, so that
// the reply fits its buffer.
//
// Link 3.0.6 keeps its peer table private: "/clock/peers/get" answers no
// peer entries, and its count says so (the peer count is
// "/clock/peers/count/get").
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock_commands.h"
#include "engine/host/control/control_args.h"
#include "engine/host/control/engine_control.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/subscribe_reply.h"
#include "osc/src/osc/control_command_row.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {
namespace {

constexpr std::string_view kClockPrefix = "/clock/";
constexpr uint32_t kShortestCommand = 16;
// One input of "/clock/audio/inputs.reply": two names at their bound and ten
// numbers.
constexpr size_t kInputEntryBytes = 2 * (kLongestEchoedName + 1) + 64;
// One sink of "/clock/audio/sinks.reply": its name at its bound and three
// numbers.
constexpr size_t kSinkEntryBytes = kLongestEchoedName + 1 + 16;

using osc::int32;

struct Call {
  SuperClock& clock;
  OscEgress& egress;
  uint32_t client;
  const uint8_t* bytes;
  uint32_t length;
  std::optional<int32_t> requestId;
  // Whether the row reads a request tag ("[i]" last): a setter's int32 is
  // its value, which a refusal does not echo as a tag.
  bool takesTag;
  ControlArgs args;
  // The reply buffer, as large as the command's row allows.
  std::span<char> answer;

  // Handled, with "/clock/unsupported" as the answer.
  bool refuse() {
    send_clock_unsupported(
        reinterpret_cast<const char*>(bytes), length,
        [this](const char* data, uint32_t size) {
          (void)egress.reply(client, reinterpret_cast<const uint8_t*>(data), size);
        },
        takesTag);
    return true;
  }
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
  ControlReply reply(c.answer, address);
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
  if (!value || *value < 0 || *value > 2) return c.refuse();
  c.clock.setLinkVisibility(static_cast<SuperClock::LinkVisibility>(*value));
  return true;
}

bool visibilityGet(Call& c) {
  ControlReply reply(c.answer, "/clock/visibility.reply");
  reply.args() << int32(static_cast<int32_t>(c.clock.linkVisibility()));
  c.send(reply, true);
  return true;
}

bool publishSet(Call& c) {
  const std::optional<int32_t> flag = c.args.int32();
  if (!flag) return c.refuse();
  c.clock.setAudioPublished(*flag != 0);
  return true;
}

bool publishGet(Call& c) {
  ControlReply reply(c.answer, "/clock/audio/publish.reply");
  reply.args() << int32(c.clock.isAudioPublished() ? 1 : 0);
  c.send(reply, true);
  return true;
}

bool peerNameSet(Call& c) {
  const std::optional<std::string> name = c.args.text();
  if (!name) return c.refuse();
  c.clock.setPeerName(name->c_str());
  return true;
}

bool peerNameGet(Call& c) {
  const std::string name = c.clock.peerName();
  ControlReply reply(c.answer, "/clock/peer_name.reply");
  reply.args() << name.c_str();
  c.send(reply, true);
  return true;
}

bool channelsGet(Call& c) {
  const std::vector<LinkAudioChannelInfo> channels = c.clock.linkAudioChannels();
  ControlReply reply(c.answer, "/clock/audio/channels.reply");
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
  // Grows with the list; built on the gateway thread, never the audio thread.
  std::vector<char> buffer((sinks.size() + 2) * kSinkEntryBytes);
  ControlReply reply(buffer.data(), buffer.size(), "/clock/audio/sinks.reply");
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
  ControlReply tempo(c.answer, "/clock/notify/tempo");
  tempo.args() << c.clock.tempo();
  tempo.notify(c.egress, c.client);
  ControlReply peers(c.answer, "/clock/notify/peers");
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
  ControlReply reply(c.answer, "/clock/peers.reply");
  reply.args() << clampCount(peers.size());
  for (const LinkPeerInfo& p : peers) {
    reply.args() << p.id.c_str() << p.gatewayAddress.c_str() << int32(p.loopback ? 1 : 0) << p.endpointAddress.c_str()
                 << int32(p.endpointPort) << p.audioAddress.c_str() << int32(p.audioPort);
  }
  c.send(reply);
  return true;
}

// One row per command: its address, the arguments it reads (each taken
// only as its own type, texts up to the bound given; a "get" reads the
// request id, an int32 last), the
// replies it may send with their layouts, the buffer one reply is built in
// (0: none, or grown with the list) and the example COMMANDS.md gives; then
// its handler.
constexpr ArgRule kOwn = ArgRule::OwnTypeOnly;
constexpr ControlCommandRow<bool (*)(Call&)> kCommands[] = {
    {{"/clock/visibility", {"i", kOwn}, "", 0, ""}, visibilitySet},
    {{"/clock/visibility/get", {"[i]", kOwn}, R"("/clock/visibility.reply" ,i[i])", 128, "/clock/visibility/get"},
     visibilityGet},
    {{"/clock/audio/publish/set", {"i", kOwn}, "", 0, ""}, publishSet},
    {{"/clock/audio/publish/get", {"[i]", kOwn}, R"("/clock/audio/publish.reply" ,i[i])", 64, ""}, publishGet},
    {{"/clock/peer_name/set", {"s", kOwn, kLongestEchoedName}, "", 0, ""}, peerNameSet},
    {{"/clock/peer_name/get", {"[i]", kOwn}, R"("/clock/peer_name.reply" ,s[i])", 512, ""}, peerNameGet},
    {{"/clock/audio/channels/get", {"", kOwn}, R"("/clock/audio/channels.reply" ,i(ssss)...)", 8192, ""}, channelsGet},
    {{"/clock/audio/input/add", {"ssi", kOwn, kLongestEchoedName}, R"("/clock/audio/input/add.reply" ,i)", 64, ""},
     inputAdd},
    {{"/clock/audio/input/remove", {"ss", kOwn, kLongestEchoedName}, "", 0, ""}, inputRemove},
    {{"/clock/audio/input/clear", {"", kOwn}, "", 0, ""}, inputClear},
    {{"/clock/audio/input/latency/set",
      {"ssf", kOwn, kLongestEchoedName},
      R"("/clock/audio/input/latency/set.reply" ,i)",
      64,
      ""},
     inputLatencySet},
    {{"/clock/audio/sink/add", {"sii", kOwn, kLongestEchoedName}, R"("/clock/audio/sink/add.reply" ,i)", 64, ""},
     sinkAdd},
    {{"/clock/audio/sink/remove", {"s", kOwn, kLongestEchoedName}, "", 0, ""}, sinkRemove},
    {{"/clock/audio/sinks/get", {"", kOwn}, R"("/clock/audio/sinks.reply" ,i(siii)...)", 0, ""}, sinksGet},
    {{"/clock/audio/inputs/get", {"", kOwn}, R"("/clock/audio/inputs.reply" ,i(ssiiifiiiiif)...)", 0, ""}, inputsGet},
    {{"/clock/reset", {"", kOwn}, "", 0, ""}, reset},
    {{"/clock/notify/subscribe",
      {"[i]", kOwn},
      R"("/clock/notify/subscribe.reply" ,i; "/clock/notify/tempo" ,d; "/clock/notify/peers" ,i)",
      64,
      ""},
     notifySubscribe},
    {{"/clock/notify/unsubscribe", {"", kOwn}, "", 0, ""}, notifyUnsubscribe},
    {{"/clock/peers/get", {"", kOwn}, R"("/clock/peers.reply" ,i(ssisisi)...)", 32768, ""}, peersGet},
};

// The most bytes any row's reply takes.
constexpr uint32_t largestAnswer() {
  uint32_t largest = 0;
  for (const auto& row : kCommands) largest = row.facts.answerBytes > largest ? row.facts.answerBytes : largest;
  return largest;
}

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
  // fit, ends the command as handled with nothing more sent; the door
  // refused an address no row takes and a text past its row's bound.
  if (egress == nullptr || !isWellFormedControlMessage(message, length)) return true;
  const std::optional<osc_codec::DecodedOscMessage> decoded = osc_codec::osc_decode_message(std::span(message, length));
  if (!decoded) return true;
  const auto* command = findControlCommand(kCommands, decoded->address);
  if (command == nullptr) return true;
  const bool takesTag = command->facts.arguments.tags.ends_with("[i]");
  char answer[largestAnswer()];
  Call c{*mClock,
         *egress,
         client,
         message,
         length,
         lastInt32Argument(decoded->args),
         takesTag,
         ControlArgs(decoded->args, command->facts.arguments.rule),
         std::span(answer, command->facts.answerBytes)};
  try {
    return command->run(c);
  } catch (const osc::Exception&) {}
  return true;
}

bool EngineControl::refuseLinkCommand(const DrainCallCtx& call, const ControlRefusal& refusal) {
  if (mEgress == nullptr) return true;
  OscEgress* egress = mEgress;
  const uint32_t client = call.sourceId;
  // The request's tag comes back where the command reads one, where no row
  // takes the address, and beside a text that is not UTF-8 (as the clock's
  // own verbs take an int32 after their arguments for a tag); a setter's
  // int32 is its value, never echoed as a tag.
  const bool takesTag = refusal.row == nullptr || refusal.kind == ControlRefusal::Kind::NotUtf8 ||
                        refusal.row->arguments.tags.ends_with("[i]");
  const SuperClock::ReplyFunction reply = [egress, client](const char* bytes, uint32_t size) {
    (void)egress->reply(client, reinterpret_cast<const uint8_t*>(bytes), size);
  };
  if (refusal.kind == ControlRefusal::Kind::AddressNotUtf8) {
    // Answered with the address as the door echoes it, so that the answer
    // is valid OSC; no tag, as the message names no command.
    char room[kLongestEchoedAddress];
    const std::vector<uint8_t> named = osc_codec::osc_encode_message(echoedAddress(refusal.address, room), {});
    send_clock_unsupported(reinterpret_cast<const char*>(named.data()), static_cast<uint32_t>(named.size()), reply,
                           false);
    return true;
  }
  send_clock_unsupported(reinterpret_cast<const char*>(refusal.bytes.data()),
                         static_cast<uint32_t>(refusal.bytes.size()), reply, takesTag);
  return true;
}

std::vector<ControlCommandFacts> EngineControl::clockCommands() { return controlCommandFacts(kCommands); }

std::vector<ControlCommandFacts> EngineControl::LinkRoute::sourcedCommandRows() const { return clockOwnCommands(); }

std::optional<std::string_view> EngineControl::LinkRoute::sourcedVerb(std::string_view address) const {
  return clockSourcedVerb(address);
}

}  // namespace orvane
