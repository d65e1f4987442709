#include "engine/runtime/discarded_commands.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/runtime/router.h"
#include "engine/runtime/schedule_message.h"
#include "server/command_library.h"
#include "server/osc_arg_reader.h"
#include "server/packet_walk.h"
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

void answer_discarded_packet(const uint8_t* packet, uint32_t length, uint32_t sourceId, const char* reason) {
  if (sourceId == 0) return;
  if (const ScheduleMessage sched = parse_schedule_message(packet, length); sched.recognised) {
    if (!sched.timeValid) return;
    packet = sched.inner;
    length = sched.innerLength;
  }
  const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, sourceId);
  (void)for_each_message(
      packet, length,
      [&](const uint8_t* message, uint32_t size) {
        const std::optional<DiscardedCommand> discarded = discarded_command(message, size, DiscardAnswers::Every);
        if (!discarded) return;
        if (discarded->first)
          Reply_SendFailInt(&route, discarded->name, reason, *discarded->first);
        else
          (void)Reply_SendFail(&route, discarded->name, reason);
      },
      PacketWalkInto::Bundles);
}

}  // namespace orvane
