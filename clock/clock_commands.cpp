// The clock's own "/clock/" commands: tempo, transport and beat, phase and
// time conversions of any timeline, the timeline list, start/stop
// synchronisation and a few Link queries.
//
// Address: "/clock/" [source "/"] verb, where source is "link", "midi" or
// "midi:" and a port name (at most 63 characters). Times are NTP
// microseconds ('h'). Every other number may come as any numeric kind ('i',
// 'f', 'h' or 'd'), read as osc/src/osc/arg_coercion.h reads it. An int32
// after the arguments the verb reads is a request tag that every reply
// carries back as its last argument.
//
// A value the clock refuses (a tempo that is not a number, a quantum or beat
// beyond what Link's integer arithmetic holds, a time outside the Link
// timeline) changes nothing and is answered "/clock/unsupported" with the
// request's address, so the client is not left waiting for a reply; so is
// an argument that is missing or not a number (not a time, for a time).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include "clock/exact_message.h"
#include "clock/super_clock.h"
#include "osc/src/osc/arg_coercion.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {

namespace {

constexpr std::string_view kClockPrefix = "/clock/";
constexpr size_t kMaxSourceLength = 63;
constexpr size_t kReplyAddressBytes = 96;

// The numeric kinds as codec values, so that the shared coercion reads them;
// any other kind is none (nil).
osc_codec::OscArg codecNumber(const osc::ReceivedMessageArgument& arg) {
  switch (arg.TypeTag()) {
    case osc::INT32_TYPE_TAG: return osc_codec::OscArg::int32(arg.AsInt32Unchecked());
    case osc::FLOAT_TYPE_TAG: return osc_codec::OscArg::float32(arg.AsFloatUnchecked());
    case osc::INT64_TYPE_TAG: return osc_codec::OscArg::int64(arg.AsInt64Unchecked());
    case osc::DOUBLE_TYPE_TAG: return osc_codec::OscArg::float64(arg.AsDoubleUnchecked());
    default: return osc_codec::OscArg::nil();
  }
}

struct Arguments {
  const osc::ReceivedMessage& message;

  // The argument at index, or end when there are fewer.
  osc::ReceivedMessageArgumentIterator at(uint32_t index) const {
    auto it = message.ArgumentsBegin();
    for (uint32_t i = 0; i < index && it != message.ArgumentsEnd(); ++i) ++it;
    return it;
  }
  bool has(uint32_t index, char type) const {
    auto it = at(index);
    return it != message.ArgumentsEnd() && it->TypeTag() == type;
  }
  osc_codec::OscArg number(uint32_t index) const {
    auto it = at(index);
    return it == message.ArgumentsEnd() ? osc_codec::OscArg::nil() : codecNumber(*it);
  }
  std::optional<double> real(uint32_t index) const {
    const std::optional<float> value = osc_codec::arg_float32(number(index));
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  }
  std::optional<int32_t> integer(uint32_t index) const { return osc_codec::arg_int32(number(index)); }
  // On or off from any number: whatever is not 0 is on, so a 0.5 does not
  // become 0 by the int conversion and stop what it was meant to start.
  std::optional<bool> flag(uint32_t index) const {
    const std::optional<double> value = real(index);
    if (!value || std::isnan(*value)) return std::nullopt;
    return *value != 0.0;
  }
};

// How many arguments a verb reads; an int32 after them is the request tag.
struct VerbArity {
  std::string_view verb;
  uint32_t arguments;
};
constexpr VerbArity kVerbArities[] = {
    {"tempo/set", 1},          {"transport/set", 1},          {"rpc/beat_at_time", 2},
    {"rpc/phase_at_time", 2},  {"rpc/beat_phase_at_time", 2}, {"rpc/time_at_beat", 2},
    {"rpc/beat_phase_now", 1}, {"start_stop_sync/set", 1},
};

uint32_t argumentsOf(std::string_view verb) {
  for (const VerbArity& a : kVerbArities)
    if (a.verb == verb) return a.arguments;
  return 0;
}

// Sends one reply built by body; a reply that does not fit its buffer is not
// sent.
template <size_t Bytes, typename Body>
void sendReply(const SuperClock::ReplyFunction& reply, const char* address, bool tagged, int32_t tag, Body body) {
  char buffer[Bytes];
  try {
    osc::OutboundPacketStream stream(buffer, Bytes);
    stream << osc::BeginMessage(address);
    body(stream);
    if (tagged) stream << static_cast<osc::int32>(tag);
    stream << osc::EndMessage;
    if (reply) reply(stream.Data(), static_cast<uint32_t>(stream.Size()));
  } catch (const osc::Exception&) {}
}

bool isSource(std::string_view part) {
  if (part == "link" || part == "midi") return true;
  return part.size() > 5 && part.size() <= kMaxSourceLength && part.substr(0, 5) == "midi:";
}

// The tag: an int32 last argument past the verb's own arguments.
bool parseTag(const osc::ReceivedMessage& message, uint32_t ownArguments, int32_t* tag) {
  if (message.ArgumentCount() <= ownArguments) return false;
  auto last = message.ArgumentsBegin();
  for (uint32_t i = 1; i < message.ArgumentCount(); ++i) ++last;
  if (last->TypeTag() != osc::INT32_TYPE_TAG) return false;
  *tag = last->AsInt32Unchecked();
  return true;
}

// "/clock/unsupported" ,s the request's own address, then its tag.
void sendUnsupported(const SuperClock::ReplyFunction& reply, const osc::ReceivedMessage& message, bool tagged,
                     int32_t tag) {
  const char* address = message.AddressPattern();
  sendReply<192>(reply, "/clock/unsupported", tagged, tag, [&](osc::OutboundPacketStream& s) { s << address; });
}

bool handleParsed(SuperClock& clock, const osc::ReceivedMessage& message, const SuperClock::ReplyFunction& reply) {
  const std::string_view rest = std::string_view(message.AddressPattern()).substr(kClockPrefix.size());
  std::string source;
  std::string_view verb = rest;
  int32_t id = 0;
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos && isSource(rest.substr(0, slash))) {
    source = std::string(rest.substr(0, slash));
    verb = rest.substr(slash + 1);
    id = clock.findTimeline(source.c_str());
  }
  int32_t tag = 0;
  const bool tagged = parseTag(message, argumentsOf(verb), &tag);

  char address[kReplyAddressBytes];
  const auto prefixed = [&](const char* name) -> const char* {
    if (source.empty()) {
      std::snprintf(address, sizeof address, "/clock/%s", name);
    } else {
      std::snprintf(address, sizeof address, "/clock/%s/%s", source.c_str(), name);
    }
    return address;
  };
  const Arguments args{message};
  // Clients speak NTP microseconds; the timelines run on Link's clock.
  const auto toNtp = [&](LinkMicros linkMicros) { return clock.linkMicrosToNtpMicros(linkMicros).count; };
  const auto toLink = [&](int64_t ntpMicros) { return clock.ntpMicrosToLinkMicros(NtpMicros{ntpMicros}); };
  // Handled, with the refusal as the answer.
  const auto refuse = [&] {
    sendUnsupported(reply, message, tagged, tag);
    return true;
  };

  if (verb == "tempo/set") {
    const std::optional<double> bpm = args.real(0);
    // Refused before a "midi:" timeline is created for it.
    if (!bpm || !std::isfinite(*bpm)) return refuse();
    if (id == 0) {
      clock.setTempo(*bpm);
    } else {
      const int32_t timeline = clock.acquireTimeline(source.c_str());
      if (timeline >= 1) clock.setTimelineTempo(timeline, *bpm);
    }
    return true;
  }
  if (verb == "tempo/get") {
    const double tempo = clock.timelineTempo(id);
    sendReply<128>(reply, prefixed("tempo.reply"), tagged, tag, [&](osc::OutboundPacketStream& s) { s << tempo; });
    return true;
  }
  if (verb == "transport/set") {
    const std::optional<bool> flag = args.flag(0);
    if (!flag) return refuse();
    const bool playing = *flag;
    if (id == 0) {
      clock.setLinkPlaying(playing, clock.wallClockNow());
    } else {
      const int32_t timeline = clock.acquireTimeline(source.c_str());
      if (timeline >= 1) {
        clock.setTimelineTransport(timeline, playing ? kTimelineStart : kTimelineStop, 0.0);
      }
    }
    return true;
  }
  if (verb == "transport/get") {
    const osc::int32 playing = clock.timelineIsPlaying(id) ? 1 : 0;
    const osc::int32 known = clock.timelinePositionKnown(id) ? 1 : 0;
    sendReply<128>(reply, prefixed("transport.reply"), tagged, tag,
                   [&](osc::OutboundPacketStream& s) { s << playing << known; });
    return true;
  }
  if (verb == "transport/time/get") {
    const LinkMicros t = clock.timelineTransportTime(id);
    const osc::int64 ntp = t.count != 0 ? toNtp(t) : 0;
    sendReply<128>(reply, prefixed("transport/time.reply"), tagged, tag,
                   [&](osc::OutboundPacketStream& s) { s << ntp; });
    return true;
  }
  if (verb == "rpc/beat_at_time" || verb == "rpc/phase_at_time" || verb == "rpc/beat_phase_at_time") {
    const std::optional<double> quantumArg = args.real(1);
    if (!args.has(0, osc::INT64_TYPE_TAG) || !quantumArg) return refuse();
    const LinkMicros time = toLink(args.at(0)->AsInt64Unchecked());
    const double quantum = *quantumArg;
    if (!linkAcceptsQuantum(quantum)) return refuse();
    const double beat = clock.timelineBeatAtTime(id, time, quantum);
    // Not a number: the timeline refused the time (the Link timeline holds
    // only times within its integer range).
    if (!std::isfinite(beat)) return refuse();
    if (verb == "rpc/beat_at_time") {
      sendReply<128>(reply, prefixed("rpc/beat_at_time.reply"), tagged, tag,
                     [&](osc::OutboundPacketStream& s) { s << beat; });
    } else if (verb == "rpc/phase_at_time") {
      const double phase = clock.timelinePhaseAtTime(id, time, quantum);
      sendReply<128>(reply, prefixed("rpc/phase_at_time.reply"), tagged, tag,
                     [&](osc::OutboundPacketStream& s) { s << phase; });
    } else {
      const double phase = wrapPhase(beat, quantum);
      sendReply<160>(reply, prefixed("rpc/beat_phase_at_time.reply"), tagged, tag,
                     [&](osc::OutboundPacketStream& s) { s << beat << phase; });
    }
    return true;
  }
  if (verb == "rpc/time_at_beat") {
    double beat = 0.0;
    // 'h' counts micro-beats; any other number is the beat.
    if (args.has(0, osc::INT64_TYPE_TAG)) {
      beat = static_cast<double>(args.at(0)->AsInt64Unchecked()) / 1e6;
    } else if (const std::optional<double> value = args.real(0)) {
      beat = *value;
    } else {
      return refuse();
    }
    const std::optional<double> quantumArg = args.real(1);
    if (!quantumArg) return refuse();
    const double quantum = *quantumArg;
    if (!linkAcceptsQuantum(quantum) || !linkAcceptsBeat(beat)) return refuse();
    const osc::int64 ntp = toNtp(clock.timelineTimeAtBeat(id, beat, quantum));
    sendReply<128>(reply, prefixed("rpc/time_at_beat.reply"), tagged, tag,
                   [&](osc::OutboundPacketStream& s) { s << ntp; });
    return true;
  }
  if (verb == "rpc/beat_phase_now") {
    const std::optional<double> quantumArg = args.real(0);
    if (!quantumArg) return refuse();
    const double quantum = *quantumArg;
    if (!linkAcceptsQuantum(quantum)) return refuse();
    const int64_t now = clock.wallClockNtpMicros().count;
    const double beat = clock.timelineBeatAtTime(id, toLink(now), quantum);
    if (!std::isfinite(beat)) return refuse();
    const double phase = wrapPhase(beat, quantum);
    sendReply<160>(reply, prefixed("rpc/beat_phase_now.reply"), tagged, tag,
                   [&](osc::OutboundPacketStream& s) { s << static_cast<osc::int64>(now) << beat << phase; });
    return true;
  }
  if (verb == "timelines/get") {
    const std::vector<TimelineInfo> list = clock.timelines();
    sendReply<2048>(reply, "/clock/timelines.reply", tagged, tag, [&](osc::OutboundPacketStream& s) {
      for (const TimelineInfo& info : list) {
        s << info.id.c_str() << info.name.c_str() << static_cast<float>(info.tempo)
          << static_cast<osc::int32>(info.active) << static_cast<osc::int32>(info.stale)
          << static_cast<osc::int32>(info.current);
      }
    });
    return true;
  }
  if (verb == "start_stop_sync/set") {
    const std::optional<bool> on = args.flag(0);
    if (!on) return refuse();
    clock.setStartStopSync(*on);
    return true;
  }
  if (verb == "start_stop_sync/get") {
    const osc::int32 on = clock.isStartStopSyncEnabled() ? 1 : 0;
    sendReply<64>(reply, "/clock/start_stop_sync.reply", tagged, tag, [&](osc::OutboundPacketStream& s) { s << on; });
    return true;
  }
  if (verb == "enabled/get") {
    const osc::int32 on = clock.isLinkEnabled() ? 1 : 0;
    sendReply<64>(reply, "/clock/enabled.reply", tagged, tag, [&](osc::OutboundPacketStream& s) { s << on; });
    return true;
  }
  if (verb == "time/now/get") {
    const osc::int64 now = clock.wallClockNtpMicros().count;
    sendReply<64>(reply, "/clock/time/now.reply", tagged, tag, [&](osc::OutboundPacketStream& s) { s << now; });
    return true;
  }
  if (verb == "peers/count/get") {
    const auto peers = static_cast<osc::int32>(static_cast<uint32_t>(clock.numPeers()));
    sendReply<64>(reply, "/clock/peers/count.reply", tagged, tag, [&](osc::OutboundPacketStream& s) { s << peers; });
    return true;
  }
  if (verb == "capabilities/get") {
    // Link Audio is reported as the build has it.
    const osc::int32 linkAudio = clock.linkAudioAvailable() ? 1 : 0;
    sendReply<192>(reply, "/clock/capabilities.reply", tagged, tag, [&](osc::OutboundPacketStream& s) {
      s << "link" << static_cast<osc::int32>(1) << "link_audio" << linkAudio << "midi" << static_cast<osc::int32>(1);
    });
    return true;
  }
  return false;
}

}  // namespace

bool SuperClock::handleClockCommand(const char* data, uint32_t size, const ReplyFunction& reply) {
  if (data == nullptr || size < 8 || std::memcmp(data, kClockPrefix.data(), kClockPrefix.size()) != 0) {
    return false;
  }
  if (size > osc_codec::kLargestPacket) return true;
  // oscpack reads outside some packets it is given (blob sizes, bytes after
  // the arguments): only an exact, well-formed message reaches it.
  if (!isExactOscMessage(data, size)) return true;
  try {
    const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
    const osc::ReceivedMessage message(packet);
    return handleParsed(*this, message, reply);
  } catch (const osc::Exception&) {
    // Malformed "/clock/" messages are swallowed: handled, no reply.
    return true;
  }
}

void send_clock_unsupported(const char* data, uint32_t size, const SuperClock::ReplyFunction& reply) {
  if (data == nullptr || size == 0 || size > osc_codec::kLargestPacket) return;
  if (!isExactOscMessage(data, size)) return;
  try {
    const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
    const osc::ReceivedMessage message(packet);
    int32_t tag = 0;
    const bool tagged = parseTag(message, 0, &tag);
    sendUnsupported(reply, message, tagged, tag);
  } catch (const osc::Exception&) {}
}

}  // namespace orvane
