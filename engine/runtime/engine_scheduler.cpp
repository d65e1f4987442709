#include "engine/runtime/engine_scheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "clock/time_bases.h"
#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/timed_packet_rules.h"
#include "engine/services/atomic_peak.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/in_record_came.h"
#include "engine/services/shared_segment_layout.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/perform_osc.h"

namespace orvane {

namespace {

// Static storage: the arena alone is 4 MiB.
Scheduler gScheduler;
std::atomic<ScheduleFlushHook> gFlushHook{nullptr};
std::atomic<IntakeFlushHook> gIntakeFlushHook{nullptr};
// Timed packets refused for want of room, in the life of the process.
std::atomic<uint64_t> gRefused{0};

// Whatever one IN record holds, the empty store has room for: what it
// refuses, it refuses only for what already waits.
static_assert(kInRingSize <= Scheduler::kArenaBytes);

void count_dropped() {
  if (EngineMetrics* m = engine_metrics()) m->scheduledDropped.fetch_add(1, std::memory_order_relaxed);
}

// The tag text of "/sched/flush", or none when the first argument is not a
// non-empty string. False for a packet that is not a well-formed message.
bool flush_tag_text(const uint8_t* packet, uint32_t length, const char** text) {
  *text = nullptr;
  if (!packet || length == 0 || length % 4 != 0) return false;
  const int64_t n = osc_codec::address_length(packet, length);
  if (n < 0) return false;
  const uint64_t addressBytes = (static_cast<uint64_t>(n) + 4) & ~uint64_t{3};
  if (addressBytes > length) return false;
  const uint32_t rest = length - static_cast<uint32_t>(addressBytes);
  if (rest == 0) return true;  // no arguments
  OscArgReader args(reinterpret_cast<const char*>(packet) + addressBytes, static_cast<int32_t>(rest));
  if (args.nextTag() != 's') return true;
  const char* s = args.nextString();
  if (s && s[0] != '\0') *text = s;
  return true;
}

}  // namespace

Scheduler& engine_scheduler() { return gScheduler; }

bool scheduler_insert(NtpTime time, uint32_t tag, uint32_t sourceId, const void* payload, uint32_t length,
                      InPlace place) {
  return gScheduler.insert(time, tag, sourceId, payload, length, place);
}

Scheduler::Event scheduler_pop() { return gScheduler.pop(); }

void scheduler_release(int32_t slot) { gScheduler.release(slot); }

void publish_scheduler_depth(uint32_t n) {
  EngineMetrics* m = engine_metrics();
  if (!m) return;
  m->schedulerDepth.store(n, std::memory_order_relaxed);
  raise_peak(m->schedulerPeak, n);
}

void scheduler_reset() {
  gScheduler.reset();
  if (EngineMetrics* m = engine_metrics()) m->schedulerDepth.store(0, std::memory_order_relaxed);
}

bool schedule_ntp(const uint8_t* payload, uint32_t length, uint32_t sourceId, NtpTime time, uint32_t tag,
                  InPlace place) {
  if (!scheduler_insert(time, tag, sourceId, payload, length, place)) return false;
  publish_scheduler_depth(gScheduler.active());
  return true;
}

void scheduler_refuse(const uint8_t* packet, uint32_t length, uint32_t sourceId, std::optional<NtpTime> scheduledFor) {
  count_scheduler_refusal(answer_discarded_packet(packet, length, sourceId, kSchedulerFullReason, scheduledFor));
}

void count_scheduler_refusal(uint32_t messages) {
  count_dropped();
  gRefused.fetch_add(messages, std::memory_order_relaxed);
}

uint64_t scheduler_refused_count() { return gRefused.load(std::memory_order_relaxed); }

bool schedule_seconds(double ntpSeconds, uint32_t tag, uint32_t sourceId, const void* payload, uint32_t length) {
  // A finite time outside 32.32 is clamped into it (a far-past tick is due at
  // once); only a time that is no number at all is refused.
  NtpTime time;
  if (!std::isfinite(ntpSeconds) || !NtpTime::fromSeconds(std::clamp(ntpSeconds, 0.0, kScheduleLastSecond), &time) ||
      length > Scheduler::kArenaBytes || !scheduler_insert(time, tag, sourceId, payload, length)) {
    count_dropped();
    return false;
  }
  return true;
}

bool handle_sched_flush(void* /*context*/, const RouteCallCtx* call, const uint8_t* packet, uint32_t length) {
  const char* text;
  if (!flush_tag_text(packet, length, &text)) return true;
  const uint32_t tag = text ? schedule_tag_hash(text) : kScheduleTagDefault;
  // What waits here meets the rule it meets wherever else it waits, and
  // what a client waits to hear of is told, in the order it was sent.
  gScheduler.cancelIf(
      [tag](const Scheduler::Event& e) {
        const std::optional<TimedKind> kind = timed_kind_of_tag(e.tag);
        return kind ? flush_cancels(tag, *kind) : e.tag == tag;
      },
      [](const Scheduler::Event& e) {
        if (const std::optional<TimedKind> kind = timed_kind_of_tag(e.tag))
          (void)answer_flushed(*kind, std::span<const uint8_t>(e.payload, e.length), e.sourceId,
                               discard_replies_to_out_ring());
      });
  if (IntakeFlushHook hook = gIntakeFlushHook.load(std::memory_order_acquire)) hook(tag, call ? *call : RouteCallCtx{});
  if (ScheduleFlushHook hook = gFlushHook.load(std::memory_order_acquire)) hook(tag, flush_sent_at(call));
  return true;
}

std::optional<NtpTime> flush_sent_at(const RouteCallCtx* call) {
  if (!call) return std::nullopt;
  if (call->inRecord) {
    const PacketCame came = in_record_came(*call->inRecord);
    NtpTime at{};
    if (!came.known() || !NtpTime::fromSeconds(ntpSecondsFromSystemTime(came.systemTime100ns), &at))
      return std::nullopt;
    return at;
  }
  if (!call->time.immediate()) return call->time;
  return std::nullopt;
}

void scheduler_set_flush_hook(ScheduleFlushHook hook) { gFlushHook.store(hook, std::memory_order_release); }

void scheduler_set_intake_flush_hook(IntakeFlushHook hook) { gIntakeFlushHook.store(hook, std::memory_order_release); }

}  // namespace orvane
