#include "engine/runtime/discarded_commands.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/runtime/router.h"
#include "engine/runtime/schedule_message.h"
#include "server/command_library.h"
#include "server/command_outcome.h"
#include "server/osc_arg_reader.h"
#include "server/packet_walk.h"
#include "server/packet_writer.h"
#include "server/reply_route.h"

namespace orvane {

std::optional<DiscardedCommand> discarded_command(const uint8_t* message, uint32_t length, DiscardAnswers which) {
  const MessageCommand named = CommandLibrary_FindForMessage(message, length);
  const bool owed = named.facts && named.facts->answered == Answered::Always;
  if (!owed && which == DiscardAnswers::Owed) return std::nullopt;
  std::string_view name;
  if (named.command)
    name = named.command->name();
  else if (named.nameBytes > 0 && message[0] != '\0')
    name = std::string_view(reinterpret_cast<const char*>(message));  // ends within the name's bytes
  else
    return std::nullopt;
  DiscardedCommand discarded;
  OscArgReader args = named.arguments();
  if (args.hasTypeTags() && args.nextTag() == 'i' && args.remain() >= 4) discarded.first = args.nextInt();
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::memcpy(discarded.name + 1, name.data(), std::min(name.size(), sizeof discarded.name - 2));
  return discarded;
}

uint32_t answer_discarded(const uint8_t* packet, uint32_t length, uint32_t sourceId, const DiscardRules& rules,
                          DiscardReplySink& sink) {
  // The command's name is at most 63 bytes and the reasons are short
  // sentences of the engine's own.
  char buffer[256];
  const auto answer = [&](std::string_view command, std::optional<int32_t> first) {
    PacketWriter w(buffer, sizeof buffer);
    write_fail(w, command, rules.reason, first);
    if (!w.overflowed())
      sink.fail(sourceId, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size()));
  };
  uint32_t walked = 0;
  const PacketDepth depth = for_each_message(
      packet, length,
      [&](const uint8_t* message, uint32_t size) {
        ++walked;
        if (sourceId == 0) return;
        if (const std::optional<DiscardedCommand> discarded = discarded_command(message, size, rules.which))
          answer(discarded->name, discarded->first);
      },
      PacketWalkInto::Bundles);
  if (depth == PacketDepth::Deeper && rules.deeper == DeeperBundles::Told && sourceId != 0)
    answer("#bundle", std::nullopt);
  return walked;
}

void answer_discarded_packet(const uint8_t* packet, uint32_t length, uint32_t sourceId, const char* reason) {
  if (sourceId == 0) return;
  if (const ScheduleMessage sched = parse_schedule_message(packet, length); sched.recognised) {
    if (!sched.timeValid) return;
    packet = sched.inner;
    length = sched.innerLength;
  }
  struct ToOutRing final : DiscardReplySink {
    void fail(uint32_t client, const uint8_t* reply, uint32_t size) override {
      const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, client);
      ReplyRoute_Send(route, reinterpret_cast<const char*>(reply), static_cast<int32_t>(size));
    }
  } outRing;
  (void)answer_discarded(packet, length, sourceId, {reason, DiscardAnswers::Every, DeeperBundles::Untold}, outRing);
}

}  // namespace orvane
