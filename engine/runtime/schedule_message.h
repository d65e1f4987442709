// The "/schedule" message, read where a packet's time is needed: by the IN
// reader, which hands its inner packet to the scheduler, by the writers that
// watch what they wrote, and by those that answer what was dropped.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/runtime/ntp_time.h"

namespace orvane {

// A recognised "/schedule" message: ",hb" (NTP 32.32 time, blob), ",db" (NTP
// seconds as a double, blob) or ",fb" (NTP seconds as a float, blob).
struct ScheduleMessage {
  // Addressed "/schedule", whatever its arguments: one that is not
  // recognised, or whose time is no time, is answered "/fail" at once.
  bool addressed = false;
  bool recognised = false;
  // False when the seconds given cannot be a 32.32 time (negative, NaN,
  // infinite, 2^32 or more).
  bool timeValid = false;
  NtpTime time{};
  const uint8_t* inner = nullptr;  // the blob: an OSC message or bundle
  uint32_t innerLength = 0;
};

ScheduleMessage parse_schedule_message(const uint8_t* payload, uint32_t length);

// What a "/schedule" the engine cannot time is answered, "/fail" "/schedule"
// <reason>, wherever it is read (the IN reader, a cold switch's settling).
inline constexpr std::string_view kScheduleNoPacketReason = "the scheduled blob is neither an OSC message nor a bundle";

// The reason a "/schedule" (sched.addressed) cannot be timed, or null when it
// can: one without an NTP time has no time to fall due at, one of something
// that is no packet (nor a bundle that would run anything: its time tag
// missing, or its first element's size past its end) would do nothing when
// it falls due.
[[nodiscard]] const char* schedule_refusal(const ScheduleMessage& sched);

// The time a packet is performed at: a bundle's time tag, a "/schedule"'s
// time; immediate (0) for a packet that runs at once.
[[nodiscard]] NtpTime packet_due(const uint8_t* packet, uint32_t length);

}  // namespace orvane
