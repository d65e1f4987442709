/*
 * Walks a packet's messages without performing them and answers "/fail" for each one flagged past
 * the limit whose command always answers, adding its first argument when that is an int, so that
 * "/sync" 7 fails with the 7 its sender can match.
 */
#include "server/bundle_limit_answers.h"

#include "server/command_library.h"
#include "server/packet_walk.h"

namespace orvane {
namespace {

constexpr char kPastTheLimitText[] = "not performed: a bundle performs its first 256 elements";
// The text spells out the number, so a new limit stops the build here until both agree.
static_assert(kMaxBundleElements == 256);

}  // namespace

void Bundle_AnswerPastTheLimit(const char* data, int32_t size, const ReplyRoute* route) {
  if (!data || size <= 0) return;
  (void)for_each_message(
      reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(size),
      [&](const uint8_t* message, uint32_t length, PacketLevel level) {
        if (!level.pastLimit) return;
        const MessageCommand found = CommandLibrary_FindForMessage(message, length);
        if (!found.command || !found.facts || found.facts->answered != Answered::Always) return;
        OscArgReader args = found.arguments();
        if (args.nextTag() == 'i')
          Reply_SendFailInt(route, found.command->name(), kPastTheLimitText, args.nextInt(0));
        else
          (void)Reply_SendFail(route, found.command->name(), kPastTheLimitText);
      },
      PacketWalkInto::Bundles);
}

}  // namespace orvane
