// The engine's one scheduler of timed messages and the operations around it:
// scheduling with its log lines and metrics, the silent entry of the MIDI
// clock generator, and "/sched/flush", which cancels events by tag.
//
// Everything here runs on the audio thread (inside process_audio), or while
// no block runs (bring-up, teardown).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/runtime/in_record_place.h"
#include "engine/runtime/ntp_time.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/schedule_tags.h"
#include "engine/runtime/scheduler.h"

namespace orvane {

// The process-wide scheduler.
Scheduler& engine_scheduler();

// The engine's store by the names the rest of the engine uses (audio thread).
[[nodiscard]] bool scheduler_insert(NtpTime time, uint32_t tag, uint32_t sourceId, const void* payload, uint32_t length,
                                    InPlace place = {});
// Takes the earliest event out (only when the store is not empty); its slot
// is held until release.
Scheduler::Event scheduler_pop();
void scheduler_release(int32_t slot);

// Empties the scheduler and publishes depth 0.
void scheduler_reset();

// Schedules a copy of the payload; the depth metrics follow. False when the
// store cannot take it (all its events wait, or its payload room is taken):
// the caller answers the packet (scheduler_refuse). place: where the packet
// came among the IN records, if it came from one.
[[nodiscard]] bool schedule_ntp(const uint8_t* payload, uint32_t length, uint32_t sourceId, NtpTime time, uint32_t tag,
                                InPlace place = {});

// What a client is told of a timed message the store could not take.
inline constexpr char kSchedulerFullReason[] = "scheduler full";

// Audio thread: a timed packet (a bundle, a "/schedule") the store could not
// take. Every message in it is answered "/fail" <command or address>
// "scheduler full" [<first int>] to its client through the OUT ring, the
// messages that answer nothing as well (a note's end among them); a
// "/schedule"d one (the inner packet, given with the "/schedule"'s time,
// scheduledFor) is named whole in the text, with its time
// (DiscardRules::scheduledFor). The refusal is counted
// (count_scheduler_refusal).
void scheduler_refuse(const uint8_t* packet, uint32_t length, uint32_t sourceId,
                      std::optional<NtpTime> scheduledFor = std::nullopt);

// Counts one refused timed packet of that many messages: EngineMetrics +0x14
// counts the packet (an event the store did not take), the count below its
// messages.
void count_scheduler_refusal(uint32_t messages);

// Timed messages refused for want of room in the life of the process (never
// reset), those of a refused bundle each: a host thread tells its growth in
// a line at most once a second ("scheduler full: N timed messages
// refused"), since the audio thread writes none for each.
uint64_t scheduler_refused_count();

// The MIDI clock generator's entry: seconds converted to 32.32 (a finite time
// outside it clamped to its nearest end), no log line, no depth update; a
// refusal (a time that is not finite, too large, full) only counts in
// EngineMetrics +0x14. Answers whether the event was stored.
bool schedule_seconds(double ntpSeconds, uint32_t tag, uint32_t sourceId, const void* payload, uint32_t length);

// EngineMetrics +0x0C = n, +0x10 raised to n.
void publish_scheduler_depth(uint32_t n);

// The last time in seconds that a 32.32 NTP time can hold; schedule_seconds
// clamps a later finite time to it.
inline constexpr double kScheduleLastSecond = 4294967295.999999;

// Route handler of "/sched/flush" [tag string]: cancels every waiting event
// whose tag is the hash of the string, or of "default" without a string, and
// tells both flush hooks the tag, so that a source holding events of that
// tag before they reach the scheduler drops them too. A malformed packet
// cancels nothing. Always answers that it handled the packet.
bool handle_sched_flush(void* context, const RouteCallCtx* call, const uint8_t* packet, uint32_t length);

// Called on the audio thread with the tag of every "/sched/flush"; they must
// neither wait nor allocate. None by default. Two sources hold events before
// they reach the scheduler: the MIDI clock generator, which registers the
// flush hook, and the writers of the IN ring, whose reader (command_intake.h)
// registers the intake's hook at bring-up and learns the flush's call too
// (the IN record it is performed as, if any). The flush hook learns when the
// flush was sent, on the clock of the clients' time tags (flush_sent_at): what
// fell due by then was not still to come, and the flush leaves it; none when
// that is not known.
using ScheduleFlushHook = void (*)(uint32_t tag, std::optional<NtpTime> sent);
void scheduler_set_flush_hook(ScheduleFlushHook hook);
// When a flush performed with the call was sent: when its IN record came, or
// its own time where the scheduler performs it; none where neither is known
// (a call of no record and no time, or a record no writer of this process
// noted).
[[nodiscard]] std::optional<NtpTime> flush_sent_at(const RouteCallCtx* call);
using IntakeFlushHook = void (*)(uint32_t tag, const RouteCallCtx& call);
void scheduler_set_intake_flush_hook(IntakeFlushHook hook);

}  // namespace orvane
