/*
 * Reads the time and inner packet out of a "/schedule" message at fixed byte offsets, without
 * copying: the blob pointer aims into the caller's payload and lasts only as long as it does. The
 * parser records how far a message got in three flags; schedule_refusal turns those into a reason,
 * and packet_due into a time. Only schedule_refusal looks inside the blob.
 */
#include "engine/runtime/schedule_message.h"

#include <cstring>

#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/packet_walk.h"

namespace orvane {
namespace {

constexpr char kScheduleAddress[] = "/schedule";  // with its zero byte: 10 bytes

using osc_codec::read_be32;
using osc_codec::read_be64;

bool holds_a_packet(const uint8_t* inner, uint32_t length) {
  if (!osc_codec::begins_with_bundle_name(inner, length, 7))
    return length >= 4 && osc_codec::address_length(inner, length) >= 0;
  // A bad element size is tolerated once an earlier element has been visited; with none visited,
  // the bundle is refused.
  uint32_t elements = 0;
  return for_each_bundle_element(inner, length, [&elements](const uint8_t*, uint32_t) { ++elements; }) !=
             BundleEnd::BadSize ||
         elements > 0;
}

constexpr char kScheduleNotTimedReason[] =
    "takes a time (NTP 32.32 as an int64, or NTP seconds as a double or a float) and a blob";
constexpr char kScheduleNoTimeReason[] = "the time is not an NTP time (negative, not a number, or 2^32 s or later)";

}  // namespace

const char* schedule_refusal(const ScheduleMessage& sched) {
  // This order matters: inner stays null and timeValid false until the message is recognised.
  if (!sched.recognised) return kScheduleNotTimedReason;
  if (!sched.timeValid) return kScheduleNoTimeReason;
  if (!holds_a_packet(sched.inner, sched.innerLength)) return kScheduleNoPacketReason.data();
  return nullptr;
}

ScheduleMessage parse_schedule_message(const uint8_t* payload, uint32_t length) {
  ScheduleMessage out;
  if (!payload || length < sizeof kScheduleAddress ||
      std::memcmp(payload, kScheduleAddress, sizeof kScheduleAddress) != 0)
    return out;
  out.addressed = true;
  // The 10 address bytes pad to 12, so the type tags start at 12 and the time at 16.
  if (length < 20 || payload[12] != ',') return out;
  const char form = static_cast<char>(payload[13]);
  uint32_t blobAt;
  bool timeValid = true;
  NtpTime time{};
  switch (form) {
    case 'h':
      if (length < 24) return out;
      time = NtpTime::fromBits(read_be64(payload + 16));
      blobAt = 24;
      break;
    case 'd': {
      if (length < 24) return out;
      const uint64_t bits = read_be64(payload + 16);
      double seconds;
      std::memcpy(&seconds, &bits, 8);
      timeValid = NtpTime::fromSeconds(seconds, &time);
      blobAt = 24;
      break;
    }
    case 'f': {
      const uint32_t bits = read_be32(payload + 16);
      float seconds;
      std::memcpy(&seconds, &bits, 4);
      timeValid = NtpTime::fromSeconds(static_cast<double>(seconds), &time);
      blobAt = 20;
      break;
    }
    default: return out;
  }
  if (payload[14] != 'b' || uint64_t{blobAt} + 4 > length) return out;
  const uint32_t blobSize = read_be32(payload + blobAt);
  // Summed in 64 bits: with blobAt 24, a size of 0xFFFFFFFC would wrap to 24 in 32 bits and pass.
  if (uint64_t{blobAt} + 4 + blobSize > length) return out;
  out.recognised = true;
  out.timeValid = timeValid;
  out.time = time;
  out.inner = payload + blobAt + 4;
  out.innerLength = blobSize;
  return out;
}

NtpTime packet_due(const uint8_t* packet, uint32_t length) {
  if (osc_codec::begins_with_bundle_name(packet, length, osc_codec::kBundleHeaderBytes)) {
    const NtpTime tag = NtpTime::fromBits(read_be64(packet + 8));
    return tag.immediate() ? NtpTime{} : tag;
  }
  // A "/schedule" that is unrecognised or has an invalid time falls through to the default time,
  // as plain messages do.
  const ScheduleMessage sched = parse_schedule_message(packet, length);
  if (sched.recognised && sched.timeValid && !sched.time.immediate()) return sched.time;
  return NtpTime{};
}

}  // namespace orvane
