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
// an argument that is missing or not a number (not a time, for a time), and
// a text argument that is not UTF-8 (refused by the control side's door).
// "/clock/unsupported" echoes at most the first 255 bytes of the address, so
// no address leaves a request unanswered.
#include "clock/clock_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "clock/exact_message.h"
#include "clock/super_clock.h"
#include "osc/src/osc/control_command_row.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/utf8.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {

namespace {

constexpr std::string_view kClockPrefix = "/clock/";
constexpr size_t kMaxSourceLength = 63;
// "/clock/", a source at its longest, "/" and the longest reply name
// ("rpc/beat_phase_at_time.reply").
constexpr size_t kReplyAddressBytes = 128;
// "/clock/unsupported" besides the address it echoes.
constexpr size_t kUnsupportedBytes = 64;
static_assert(kClockPrefix.size() + kMaxSourceLength + sizeof "/rpc/beat_phase_at_time.reply" <= kReplyAddressBytes);

using osc_codec::DecodedOscMessage;
using osc_codec::OscKind;

// Sends one reply built by body in a buffer of the given size; a reply that
// does not fit it is not sent.
template <typename Body>
void sendReply(const SuperClock::ReplyFunction& reply, std::span<char> buffer, const char* address, bool tagged,
               int32_t tag, Body body) {
  try {
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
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
bool parseTag(const DecodedOscMessage& message, uint32_t ownArguments, int32_t* tag) {
  if (message.args.size() <= ownArguments || message.args.back().kind() != OscKind::Int32) return false;
  *tag = message.args.back().asInt32();
  return true;
}

// "/clock/unsupported" ,s the request's own address, then its tag. An
// address of any length is answered: its first kLongestEchoedAddress bytes
// (never cut inside a character).
void sendUnsupported(const SuperClock::ReplyFunction& reply, const DecodedOscMessage& message, bool tagged,
                     int32_t tag) {
  const std::string echoed = message.address.substr(0, osc_codec::utf8_cut(message.address, kLongestEchoedAddress));
  char buffer[kLongestEchoedAddress + kUnsupportedBytes];
  sendReply(reply, buffer, "/clock/unsupported", tagged, tag,
            [&](osc::OutboundPacketStream& s) { s << echoed.c_str(); });
}

// Where a "/clock/" address points: the timeline source named before the
// verb ("link", "midi" or "midi:" and a port; empty for none) and the verb.
struct ClockAddress {
  std::string source;
  std::string_view verb;
};

// The source part of a "/clock/" address (empty for none) and its verb.
std::pair<std::string_view, std::string_view> splitClockAddress(std::string_view address) {
  const std::string_view rest = address.substr(kClockPrefix.size());
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos && isSource(rest.substr(0, slash)))
    return {rest.substr(0, slash), rest.substr(slash + 1)};
  return {{}, rest};
}

ClockAddress clockAddressOf(std::string_view address) {
  const auto [source, verb] = splitClockAddress(address);
  return {std::string(source), verb};
}

// One command as its handler sees it: the clock, the timeline the address
// names (0: Link's own), the request's tag, its arguments and the reply
// buffer its row allows.
struct Call {
  SuperClock& clock;
  const DecodedOscMessage& message;
  const SuperClock::ReplyFunction& reply;
  const ClockAddress& where;
  int32_t id;
  bool tagged;
  int32_t tag;
  ControlArgs args;
  std::span<char> answer;
  char address[kReplyAddressBytes] = {};

  // The reply's address with the request's source before the name.
  const char* prefixed(const char* name) {
    if (where.source.empty()) {
      std::snprintf(address, sizeof address, "/clock/%s", name);
    } else {
      std::snprintf(address, sizeof address, "/clock/%s/%s", where.source.c_str(), name);
    }
    return address;
  }
  template <typename Body>
  void send(const char* replyAddress, Body body) {
    sendReply(reply, answer, replyAddress, tagged, tag, body);
  }
  // Handled, with the refusal as the answer.
  bool refuse() {
    sendUnsupported(reply, message, tagged, tag);
    return true;
  }
  std::optional<double> real() {
    const std::optional<float> value = args.float32();
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  }
  // Clients speak NTP microseconds; the timelines run on Link's clock.
  int64_t toNtp(LinkMicros linkMicros) const { return clock.linkMicrosToNtpMicros(linkMicros).count; }
  LinkMicros toLink(int64_t ntpMicros) const { return clock.ntpMicrosToLinkMicros(NtpMicros{ntpMicros}); }
  // The timeline the source names, made for a "midi:" source that has none
  // yet; Link's own (0) without a source; below 1 when none can be made.
  int32_t timelineToSet() const { return id == 0 ? 0 : clock.acquireTimeline(where.source.c_str()); }
};

bool tempoSet(Call& c) {
  const std::optional<double> bpm = c.real();
  // Refused before a "midi:" timeline is created for it.
  if (!bpm || !std::isfinite(*bpm)) return c.refuse();
  if (c.id == 0) {
    c.clock.setTempo(*bpm);
  } else if (const int32_t timeline = c.timelineToSet(); timeline >= 1) {
    c.clock.setTimelineTempo(timeline, *bpm);
  }
  return true;
}

bool tempoGet(Call& c) {
  const double tempo = c.clock.timelineTempo(c.id);
  c.send(c.prefixed("tempo.reply"), [&](osc::OutboundPacketStream& s) { s << tempo; });
  return true;
}

bool transportSet(Call& c) {
  const std::optional<bool> flag = c.args.flag();
  if (!flag) return c.refuse();
  const bool playing = *flag;
  if (c.id == 0) {
    c.clock.setLinkPlaying(playing, c.clock.wallClockNow());
  } else if (const int32_t timeline = c.timelineToSet(); timeline >= 1) {
    c.clock.setTimelineTransport(timeline, playing ? kTimelineStart : kTimelineStop, 0.0);
  }
  return true;
}

bool transportGet(Call& c) {
  const osc::int32 playing = c.clock.timelineIsPlaying(c.id) ? 1 : 0;
  const osc::int32 known = c.clock.timelinePositionKnown(c.id) ? 1 : 0;
  c.send(c.prefixed("transport.reply"), [&](osc::OutboundPacketStream& s) { s << playing << known; });
  return true;
}

bool transportTimeGet(Call& c) {
  const LinkMicros t = c.clock.timelineTransportTime(c.id);
  const osc::int64 ntp = t.count != 0 ? c.toNtp(t) : 0;
  c.send(c.prefixed("transport/time.reply"), [&](osc::OutboundPacketStream& s) { s << ntp; });
  return true;
}

// The time and quantum of the "rpc/..._at_time" verbs and the beat there;
// none (and the refusal sent) when the clock refuses them.
struct BeatAtTime {
  LinkMicros time;
  double quantum;
  double beat;
};

std::optional<BeatAtTime> beatAtTime(Call& c) {
  const std::optional<int64_t> ntp = c.args.int64();
  const std::optional<double> quantum = c.real();
  if (!ntp || !quantum || !linkAcceptsQuantum(*quantum)) return std::nullopt;
  const LinkMicros time = c.toLink(*ntp);
  const double beat = c.clock.timelineBeatAtTime(c.id, time, *quantum);
  // Not a number: the timeline refused the time (the Link timeline holds
  // only times within its integer range).
  if (!std::isfinite(beat)) return std::nullopt;
  return BeatAtTime{time, *quantum, beat};
}

bool beatAtTimeGet(Call& c) {
  const std::optional<BeatAtTime> at = beatAtTime(c);
  if (!at) return c.refuse();
  c.send(c.prefixed("rpc/beat_at_time.reply"), [&](osc::OutboundPacketStream& s) { s << at->beat; });
  return true;
}

bool phaseAtTimeGet(Call& c) {
  const std::optional<BeatAtTime> at = beatAtTime(c);
  if (!at) return c.refuse();
  const double phase = c.clock.timelinePhaseAtTime(c.id, at->time, at->quantum);
  c.send(c.prefixed("rpc/phase_at_time.reply"), [&](osc::OutboundPacketStream& s) { s << phase; });
  return true;
}

bool beatPhaseAtTimeGet(Call& c) {
  const std::optional<BeatAtTime> at = beatAtTime(c);
  if (!at) return c.refuse();
  const double phase = wrapPhase(at->beat, at->quantum);
  c.send(c.prefixed("rpc/beat_phase_at_time.reply"), [&](osc::OutboundPacketStream& s) { s << at->beat << phase; });
  return true;
}

bool timeAtBeatGet(Call& c) {
  double beat = 0.0;
  // 'h' counts micro-beats; any other number is the beat.
  if (c.args.nextIs(OscKind::Int64)) {
    beat = static_cast<double>(*c.args.int64()) / 1e6;
  } else if (const std::optional<double> value = c.real()) {
    beat = *value;
  } else {
    return c.refuse();
  }
  const std::optional<double> quantum = c.real();
  if (!quantum || !linkAcceptsQuantum(*quantum) || !linkAcceptsBeat(beat)) return c.refuse();
  const osc::int64 ntp = c.toNtp(c.clock.timelineTimeAtBeat(c.id, beat, *quantum));
  c.send(c.prefixed("rpc/time_at_beat.reply"), [&](osc::OutboundPacketStream& s) { s << ntp; });
  return true;
}

bool beatPhaseNowGet(Call& c) {
  const std::optional<double> quantum = c.real();
  if (!quantum || !linkAcceptsQuantum(*quantum)) return c.refuse();
  const int64_t now = c.clock.wallClockNtpMicros().count;
  const double beat = c.clock.timelineBeatAtTime(c.id, c.toLink(now), *quantum);
  if (!std::isfinite(beat)) return c.refuse();
  const double phase = wrapPhase(beat, *quantum);
  c.send(c.prefixed("rpc/beat_phase_now.reply"),
         [&](osc::OutboundPacketStream& s) { s << static_cast<osc::int64>(now) << beat << phase; });
  return true;
}

bool timelinesGet(Call& c) {
  const std::vector<TimelineInfo> list = c.clock.timelines();
  c.send("/clock/timelines.reply", [&](osc::OutboundPacketStream& s) {
    for (const TimelineInfo& info : list) {
      s << info.id.c_str() << info.name.c_str() << static_cast<float>(info.tempo)
        << static_cast<osc::int32>(info.active) << static_cast<osc::int32>(info.stale)
        << static_cast<osc::int32>(info.current);
    }
  });
  return true;
}

bool startStopSyncSet(Call& c) {
  const std::optional<bool> on = c.args.flag();
  if (!on) return c.refuse();
  c.clock.setStartStopSync(*on);
  return true;
}

bool startStopSyncGet(Call& c) {
  const osc::int32 on = c.clock.isStartStopSyncEnabled() ? 1 : 0;
  c.send("/clock/start_stop_sync.reply", [&](osc::OutboundPacketStream& s) { s << on; });
  return true;
}

bool enabledGet(Call& c) {
  const osc::int32 on = c.clock.isLinkEnabled() ? 1 : 0;
  c.send("/clock/enabled.reply", [&](osc::OutboundPacketStream& s) { s << on; });
  return true;
}

bool timeNowGet(Call& c) {
  const osc::int64 now = c.clock.wallClockNtpMicros().count;
  c.send("/clock/time/now.reply", [&](osc::OutboundPacketStream& s) { s << now; });
  return true;
}

bool peersCountGet(Call& c) {
  const auto peers = static_cast<osc::int32>(static_cast<uint32_t>(c.clock.numPeers()));
  c.send("/clock/peers/count.reply", [&](osc::OutboundPacketStream& s) { s << peers; });
  return true;
}

bool capabilitiesGet(Call& c) {
  // Link Audio is reported as the build has it.
  const osc::int32 linkAudio = c.clock.linkAudioAvailable() ? 1 : 0;
  c.send("/clock/capabilities.reply", [&](osc::OutboundPacketStream& s) {
    s << "link" << static_cast<osc::int32>(1) << "link_audio" << linkAudio << "midi" << static_cast<osc::int32>(1);
  });
  return true;
}

// One row per verb, each at its address without a source: the arguments it
// reads (any number kind; `n` a number, `h` a time; an int32 after them is
// the request's tag, `[i]`), the replies with their layouts (a reply to a
// sourced address carries the source before its name where the handler
// says), the buffer one reply is built in and the example COMMANDS.md gives.
constexpr ArgRule kAny = ArgRule::AnyNumber;
constexpr ControlCommandRow<bool (*)(Call&)> kCommands[] = {
    {{"/clock/tempo/set", {"n", kAny}, "", 0, ""}, tempoSet},
    {{"/clock/tempo/get", {"[i]", kAny}, R"("/clock/tempo.reply" ,d[i])", 128, "/clock/tempo/get"}, tempoGet},
    {{"/clock/transport/set", {"n", kAny}, "", 0, ""}, transportSet},
    {{"/clock/transport/get", {"[i]", kAny}, R"("/clock/transport.reply" ,ii[i])", 128, "/clock/transport/get"},
     transportGet},
    {{"/clock/transport/time/get", {"[i]", kAny}, R"("/clock/transport/time.reply" ,h[i])", 128, ""}, transportTimeGet},
    {{"/clock/rpc/beat_at_time", {"hn[i]", kAny}, R"("/clock/rpc/beat_at_time.reply" ,d[i])", 128, ""}, beatAtTimeGet},
    {{"/clock/rpc/phase_at_time", {"hn[i]", kAny}, R"("/clock/rpc/phase_at_time.reply" ,d[i])", 128, ""},
     phaseAtTimeGet},
    {{"/clock/rpc/beat_phase_at_time", {"hn[i]", kAny}, R"("/clock/rpc/beat_phase_at_time.reply" ,dd[i])", 160, ""},
     beatPhaseAtTimeGet},
    {{"/clock/rpc/time_at_beat", {"nn[i]", kAny}, R"("/clock/rpc/time_at_beat.reply" ,h[i])", 128, ""}, timeAtBeatGet},
    {{"/clock/rpc/beat_phase_now", {"n[i]", kAny}, R"("/clock/rpc/beat_phase_now.reply" ,hdd[i])", 160, ""},
     beatPhaseNowGet},
    {{"/clock/timelines/get",
      {"[i]", kAny},
      R"("/clock/timelines.reply" ,(ssfiii)...[i])",
      2048,
      "/clock/timelines/get"},
     timelinesGet},
    {{"/clock/start_stop_sync/set", {"n", kAny}, "", 0, ""}, startStopSyncSet},
    {{"/clock/start_stop_sync/get", {"[i]", kAny}, R"("/clock/start_stop_sync.reply" ,i[i])", 64, ""},
     startStopSyncGet},
    {{"/clock/enabled/get", {"[i]", kAny}, R"("/clock/enabled.reply" ,i[i])", 64, "/clock/enabled/get"}, enabledGet},
    {{"/clock/time/now/get", {"[i]", kAny}, R"("/clock/time/now.reply" ,h[i])", 64, ""}, timeNowGet},
    {{"/clock/peers/count/get", {"[i]", kAny}, R"("/clock/peers/count.reply" ,i[i])", 64, ""}, peersCountGet},
    {{"/clock/capabilities/get",
      {"[i]", kAny},
      R"("/clock/capabilities.reply" ,sisisi[i])",
      192,
      "/clock/capabilities/get"},
     capabilitiesGet},
};

// The most bytes any row's reply takes.
constexpr uint32_t largestAnswer() {
  uint32_t largest = 0;
  for (const auto& row : kCommands) largest = row.facts.answerBytes > largest ? row.facts.answerBytes : largest;
  return largest;
}

// The row of the verb, whatever source the address named.
const ControlCommandRow<bool (*)(Call&)>* rowOf(std::string_view verb) {
  for (const auto& row : kCommands)
    if (row.facts.address.substr(kClockPrefix.size()) == verb) return &row;
  return nullptr;
}

// How many arguments the row reads before the request's tag: its layout's
// tags outside brackets.
uint32_t ownArguments(const ArgLayout& layout) {
  uint32_t count = 0;
  bool optional = false;
  for (const char tag : layout.tags) {
    if (tag == '[' || tag == ']') {
      optional = tag == '[';
    } else if (!optional) {
      ++count;
    }
  }
  return count;
}

// A message the clock does not serve is left to the engine's "/clock/"
// table (false).
bool handleParsed(SuperClock& clock, const DecodedOscMessage& message, const SuperClock::ReplyFunction& reply) {
  const ClockAddress where = clockAddressOf(message.address);
  const auto* row = rowOf(where.verb);
  if (row == nullptr) return false;
  const int32_t id = where.source.empty() ? 0 : clock.findTimeline(where.source.c_str());
  int32_t tag = 0;
  const bool tagged = parseTag(message, ownArguments(row->facts.arguments), &tag);
  char answer[largestAnswer()];
  Call call{clock,
            message,
            reply,
            where,
            id,
            tagged,
            tag,
            ControlArgs(message.args, row->facts.arguments.rule),
            std::span(answer, row->facts.answerBytes)};
  return row->run(call);
}

}  // namespace

std::vector<ControlCommandFacts> clockOwnCommands() { return controlCommandFacts(kCommands); }

std::optional<std::string_view> clockSourcedVerb(std::string_view address) {
  if (address.substr(0, kClockPrefix.size()) != kClockPrefix) return std::nullopt;
  const auto [source, verb] = splitClockAddress(address);
  if (source.empty()) return std::nullopt;
  return verb;
}

bool SuperClock::handleClockCommand(const char* data, uint32_t size, const ReplyFunction& reply) {
  if (data == nullptr || size < 8 || std::memcmp(data, kClockPrefix.data(), kClockPrefix.size()) != 0) {
    return false;
  }
  if (size > osc_codec::kLargestPacket) return true;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size);
  // A text that is not UTF-8 is refused before a message comes here (the
  // control side's door); a malformed message is swallowed: handled, no
  // reply.
  const std::optional<DecodedOscMessage> message = osc_codec::osc_decode_message(bytes);
  if (!message || !isExactOscMessage(data, size)) return true;
  return handleParsed(*this, *message, reply);
}

void send_clock_unsupported(const char* data, uint32_t size, const SuperClock::ReplyFunction& reply, bool takesTag) {
  if (data == nullptr || size == 0 || size > osc_codec::kLargestPacket) return;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size);
  std::optional<DecodedOscMessage> message = osc_codec::osc_decode_message(bytes);
  if (message && !isExactOscMessage(data, size)) return;
  // A text that is not UTF-8 is refused with the request's tag all the same.
  if (!message)
    if (std::optional<osc_codec::OscTextNotUtf8> fault = osc_codec::osc_find_text_not_utf8(bytes))
      message = std::move(fault->message);
  if (!message) return;
  int32_t tag = 0;
  const bool tagged = takesTag && parseTag(*message, 0, &tag);
  sendUnsupported(reply, *message, tagged, tag);
}

}  // namespace orvane
