#include "engine/runtime/discarded_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/runtime/router.h"
#include "engine/runtime/rt_route_table.h"
#include "engine/runtime/schedule_message.h"
#include "server/command_library.h"
#include "server/command_outcome.h"
#include "server/osc_arg_reader.h"
#include "server/packet_walk.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"
#include "server/reply_route.h"

namespace orvane {

std::optional<DiscardedCommand> discarded_command(const uint8_t* message, uint32_t length, DiscardAnswers which,
                                                  bool routed) {
  const MessageCommand named = CommandLibrary_FindForMessage(message, length);
  const PrefixRouteTable* routes = routed ? engine_rt_route_table() : nullptr;
  const bool owed =
      (named.facts && named.facts->answered == Answered::Always) || (routes && routes->answerOwed(message, length));
  if (!owed && which == DiscardAnswers::Owed) return std::nullopt;
  // A command is named as its answers name it ("/sync", whether it came as
  // "sync", "/sync" or its number); an address no command takes, as the
  // client addressed it ("xyz", "#bundle"), with no "/" it did not send.
  std::string_view name;
  std::string_view slash;
  if (named.command) {
    name = named.command->name();
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    slash = "/";
  } else if (named.nameBytes > 0 && message[0] != '\0') {
    name = std::string_view(reinterpret_cast<const char*>(message));  // ends within the name's bytes
  } else {
    return std::nullopt;
  }
  DiscardedCommand discarded;
  OscArgReader args = named.arguments();
  if (args.hasTypeTags() && args.nextTag() == 'i' && args.remain() >= 4) discarded.first = args.nextInt();
  if (!slash.empty()) std::memcpy(discarded.name, slash.data(), slash.size());
  std::memcpy(discarded.name + slash.size(), name.data(),
              std::min(name.size(), sizeof discarded.name - 1 - slash.size()));
  return discarded;
}

namespace {

// The most a refusal's answer takes: within the short answer every
// command's row allows (server/command_facts.h), so that what the engine
// weighed for a message's answer also holds its refusal.
constexpr size_t kAnswerBytes = 256;
// Its text, its terminator and padding included: the answer less "/fail",
// its type tags, a 63-byte name and the int.
constexpr size_t kTextBytes = kAnswerBytes - 8 - 8 - 64 - 4;
// What the text gives the message itself.
constexpr int32_t kMessageTextBytes = 112;

// The reason, then the message whole and its time: "<reason>: [ ... ] at
// NTP time <seconds>.<microseconds>". Cut to the text's bytes.
void scheduled_text(char (&text)[kTextBytes], const char* reason, const uint8_t* message, uint32_t length,
                    NtpTime time) {
  char described[kMessageTextBytes];
  OscMessage_Describe(static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX)),
                      reinterpret_cast<const char*>(message), described, sizeof described);
  const auto seconds = static_cast<uint32_t>(time.bits >> 32);
  const auto micros = static_cast<uint32_t>(((time.bits & 0xFFFFFFFFu) * 1'000'000u) >> 32);
  std::snprintf(text, sizeof text, "%s: %s at NTP time %u.%06u", reason, described, seconds, micros);
}

}  // namespace

uint32_t answer_discarded(const uint8_t* packet, uint32_t length, uint32_t sourceId, const DiscardRules& rules,
                          DiscardReplySink& sink) {
  // The command's name is at most 63 bytes and the reasons are short
  // sentences of the engine's own.
  char buffer[kAnswerBytes];
  char text[kTextBytes];
  const auto answer = [&](std::string_view command, const char* reason, std::optional<int32_t> first) {
    PacketWriter w(buffer, sizeof buffer);
    write_fail(w, command, reason, first);
    if (!w.overflowed())
      sink.fail(sourceId, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size()));
  };
  uint32_t walked = 0;
  // Every message is answered, those past a bundle's element limit too: their
  // sender waits as well.
  const PacketDepth depth = for_each_message(
      packet, length,
      [&](const uint8_t* message, uint32_t size, PacketLevel level) {
        ++walked;
        if (sourceId == 0) return;
        // Only the packet itself is routed: inside a bundle or a completion
        // the World performs a control address, and answers nothing.
        const bool routed = level.bundle < 0 && level.completion == 0;
        const std::optional<DiscardedCommand> discarded = discarded_command(message, size, rules.which, routed);
        if (!discarded) return;
        const char* reason = rules.reason;
        if (rules.scheduledFor) {
          scheduled_text(text, rules.reason, message, size, *rules.scheduledFor);
          reason = text;
        }
        answer(discarded->name, reason, discarded->first);
      },
      PacketWalkInto::Bundles);
  if (depth == PacketDepth::Deeper && rules.deeper == DeeperBundles::Told && sourceId != 0)
    answer("#bundle", rules.reason, std::nullopt);
  return walked;
}

uint32_t answer_refused_packet(const uint8_t* packet, uint32_t length, uint32_t sourceId, const char* reason,
                               DiscardReplySink& sink, std::optional<NtpTime> scheduledFor) {
  if (const ScheduleMessage sched = parse_schedule_message(packet, length); sched.recognised) {
    if (!sched.timeValid) return 0;
    packet = sched.inner;
    length = sched.innerLength;
    scheduledFor = sched.time;
  }
  return answer_discarded(packet, length, sourceId,
                          {reason, DiscardAnswers::Every, DeeperBundles::Untold, scheduledFor}, sink);
}

namespace {

struct ToOutRing final : DiscardReplySink {
  void fail(uint32_t client, const uint8_t* reply, uint32_t size) override {
    const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, client);
    ReplyRoute_Send(route, reinterpret_cast<const char*>(reply), static_cast<int32_t>(size));
  }
};
ToOutRing gOutRing;

}  // namespace

DiscardReplySink& discard_replies_to_out_ring() { return gOutRing; }

uint32_t answer_discarded_packet(const uint8_t* packet, uint32_t length, uint32_t sourceId, const char* reason,
                                 std::optional<NtpTime> scheduledFor) {
  return answer_refused_packet(packet, length, sourceId, reason, discard_replies_to_out_ring(), scheduledFor);
}

}  // namespace orvane
