#include "engine/host/devices/cold_switch_discards.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "engine/runtime/command_intake.h"
#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/router.h"
#include "engine/runtime/schedule_message.h"
#include "engine/runtime/timed_packet_rules.h"
#include "osc/src/osc/wire_predicates.h"
#include "platform/host_log.h"
#include "server/command_outcome.h"
#include "server/packet_writer.h"

namespace orvane {
void ColdSwitchDiscards::begin() {
  mPackets.clear();
  mPackets.reserve(64);
  mCounts = Counts{};
  mCollecting = true;
  mFailsSent = false;
  mControlSent = false;
  mGatewayGone = false;
  // When each event the scheduler keeps falls due in the clients' order,
  // read while the notes of when their records came are still the old
  // World's.
  mKeptDue.clear();
  engine_scheduler().forEachWaiting([this](const Scheduler::Event& e) {
    if (e.tag != kScheduleTagMidiClock && e.place.bringUp != 0)
      mKeptDue.push_back({e.place, event_due(e.time, e.place)});
  });
  engine_set_discard_sink(&ColdSwitchDiscards::take, this);
}

void ColdSwitchDiscards::take(void* context, const DiscardedPacket& packet) {
  auto* self = static_cast<ColdSwitchDiscards*>(context);
  // An IN record's note of when it came is read before the ring is laid out
  // afresh, which forgets it.
  std::optional<NtpTime> came;
  if (!packet.timed && !packet.held && packet.place.bringUp != 0) came = in_record_came_at(packet.place.sequence);
  self->mPackets.push_back(Packet{packet.sourceId, packet.timed,
                                  std::vector<uint8_t>(packet.payload, packet.payload + packet.length), packet.place,
                                  packet.held, came});
}

NtpTime ColdSwitchDiscards::keptDue(const Scheduler::Event& e) const {
  for (const KeptDue& k : mKeptDue)
    if (e.place.bringUp != 0 && k.place == e.place) return k.due;
  return e.time;
}

void ColdSwitchDiscards::settleKeptDueBefore(NtpTime came) {
  std::vector<Packet> due;
  engine_scheduler().cancelIf(
      [&](const Scheduler::Event& e) { return e.tag != kScheduleTagMidiClock && keptDue(e) < came; },
      [&](const Scheduler::Event& e) {
        due.push_back(Packet{e.sourceId, true, std::vector<uint8_t>(e.payload, e.payload + e.length), e.place, false,
                             keptDue(e)});
      });
  // In the order they fell due; those due together in the order they came.
  std::stable_sort(due.begin(), due.end(), [](const Packet& a, const Packet& b) { return *a.came < *b.came; });
  for (const Packet& p : due) settlePacket(p);
}

void ColdSwitchDiscards::placeHeld() {
  if (std::none_of(mPackets.begin(), mPackets.end(), [](const Packet& p) { return p.held; })) return;
  std::vector<Packet> held;
  std::vector<Packet> ordered;
  ordered.reserve(mPackets.size());
  for (Packet& p : mPackets)
    if (p.held) held.push_back(std::move(p));
  std::stable_sort(held.begin(), held.end(), [](const Packet& a, const Packet& b) { return a.place < b.place; });
  // The others are in the order they came already: the scheduler's in the
  // order it took them, then the IN ring's. One of unknown place (what
  // waited for a load) stays where it is. A held packet's place is that of
  // the next record written when it came: a record of that place came after
  // it.
  auto next = held.begin();
  for (Packet& p : mPackets) {
    if (p.held) continue;
    if (p.place.bringUp != 0)
      for (; next != held.end() && next->place <= p.place; ++next) ordered.push_back(std::move(*next));
    ordered.push_back(std::move(p));
  }
  for (; next != held.end(); ++next) ordered.push_back(std::move(*next));
  mPackets = std::move(ordered);
}

void ColdSwitchDiscards::settle() {
  if (!mCollecting) return;
  engine_set_discard_sink(nullptr, nullptr);
  mCollecting = false;
  // In the order they came: a "/sched/flush" cancels what was timed before
  // it, here or kept in the scheduler, and nothing timed after it.
  placeHeld();
  // What the scheduler keeps for its time and fell due before a packet came
  // goes before it, late, as the old World's blocks would have run it: a
  // note off sent during a stall follows the note on that fell due first.
  std::vector<Packet> packets = std::move(mPackets);
  mPackets.clear();
  for (const Packet& p : packets) {
    if (p.came) settleKeptDueBefore(*p.came);
    settlePacket(p);
  }
  // The engine's own timed events wait in the scheduler for the next World's
  // blocks; without a World no block will time them, so they are handed on
  // now (the clock's ticks are no client's, and go).
  if (!engine_world()) {
    engine_scheduler().cancelIf([](const Scheduler::Event&) { return true; },
                                [this](const Scheduler::Event& e) {
                                  if (e.tag != kScheduleTagMidiClock)
                                    take(this, DiscardedPacket{e.sourceId, e.payload, e.length, true, e.place});
                                });
    for (const Packet& p : mPackets) settlePacket(p);
    mPackets.clear();
  }
  // What waits for its time now, kept from the old World or put there by
  // the switch, less what a flush among them cancelled.
  mCounts.timed = 0;
  engine_scheduler().forEachWaiting([this](const Scheduler::Event& e) {
    if (e.tag != kScheduleTagMidiClock) ++mCounts.timed;
  });
  // All of it reaches the clients before the new World's first block can
  // answer anything they sent later.
  if (mFailsSent || mControlSent) (void)handOnNow();
  if (mCounts.discarded > 0 || mCounts.handedOn > 0 || mCounts.timed > 0)
    platform::hostLog(
        "[orvane] cold switch: %u commands discarded (%u answered \"/fail\"), %u control commands "
        "handed on, %u timed ones kept for their time%s\n",
        mCounts.discarded, mCounts.answered, mCounts.handedOn, mCounts.timed,
        mCounts.lost > 0 ? (", " + std::to_string(mCounts.lost) + " lost: the gateway did not hand on").c_str() : "");
}

bool ColdSwitchDiscards::handOnNow() {
  if (!mGatewayGone && !(mAwaitHandOn && mAwaitHandOn())) mGatewayGone = true;
  if (mGatewayGone) return false;
  mFailsSent = false;
  mControlSent = false;
  return true;
}

bool ColdSwitchDiscards::writeWithRoom(const std::function<bool()>& write) {
  // Each pass empties the rings of what they held; a few more are for
  // other writers that filled them again meanwhile.
  for (uint32_t pass = 0;; ++pass) {
    if (write()) return true;
    if (pass == kPassesPerWrite || !handOnNow()) {
      ++mCounts.lost;
      return false;
    }
  }
}

void ColdSwitchDiscards::settlePacket(const Packet& p) {
  const auto length = static_cast<uint32_t>(p.bytes.size());
  const uint8_t* data = p.bytes.data();
  if (osc_codec::begins_with_bundle_name(data, length, osc_codec::kBundleHeaderBytes)) {
    discard(p.sourceId, data, length);
    return;
  }
  // A "/schedule" that arrived while no block ran is timed as the audio
  // thread would have timed it: the engine's own command waits in the
  // scheduler for the new World's blocks, a command for the World goes as
  // the plain one does. (What the scheduler gives back is its inner packet
  // already; a "/schedule" in it is not opened again.)
  if (!p.timed) {
    const ScheduleMessage sched = parse_schedule_message(data, length);
    // One the audio thread could not time is told why at once, as there.
    if (const char* refusal = sched.addressed ? schedule_refusal(sched) : nullptr) {
      char answer[256];
      PacketWriter w(answer, sizeof answer);
      write_fail(w, "/schedule", refusal);
      fail(p.sourceId, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size()));
      return;
    }
    if (sched.addressed) {
      // What the scheduler would keep of it, as it keeps its own.
      const std::span<const uint8_t> inner(sched.inner, sched.innerLength);
      if (at_cold_switch(TimedKind::Scheduled, inner) != AtSwitch::KeptForItsTime ||
          !handOnTarget(sched.inner, sched.innerLength)) {
        discard(p.sourceId, sched.inner, sched.innerLength);
      } else if (schedule_ntp(sched.inner, sched.innerLength, p.sourceId, sched.time, kScheduleTagDefault, p.place)) {
        // It falls due in the clients' order when the later of its time and
        // its coming passed.
        if (p.place.bringUp != 0) mKeptDue.push_back({p.place, p.came ? std::max(sched.time, *p.came) : sched.time});
      } else {
        // Refused as the audio thread refuses it: every message is told.
        count_scheduler_refusal(discard(p.sourceId, sched.inner, sched.innerLength, kSchedulerFullReason,
                                        DiscardAnswers::Every, sched.time));
      }
      return;
    }
  }
  // A message on its own that the audio thread would have handed to the
  // control queue, or performed itself ("/sched/flush", on the scheduler,
  // while no block runs): the engine's commands need no World.
  if (const std::optional<RouteTarget> target = handOnTarget(data, length)) {
    // With when it was sent, where that is known: a "/sched/flush" cancels
    // what was still to come then (the clock's ticks in their own list too),
    // and what fell due before it plays, late, as after a pause.
    const RouteCallCtx call{p.sourceId, p.came.value_or(NtpTime{}), NtpTime{}};
    // The "/fail"s before it go first, and leave the notify ring the room
    // for its answer.
    if (mFailsSent) (void)handOnNow();
    // As the audio thread does, only with room for it (a message larger
    // than the route can ever take is told by the route).
    const bool handed = writeWithRoom([&] {
      if (target->room && !target->room(target->context, length)) return false;
      (void)target->handler(target->context, &call, data, length);
      return true;
    });
    if (handed) {
      ++mCounts.handedOn;
      mControlSent = true;
    }
    return;
  }
  discard(p.sourceId, data, length);
}

std::optional<RouteTarget> ColdSwitchDiscards::handOnTarget(const uint8_t* data, uint32_t length) const {
  if (osc_codec::begins_with_bundle_name(data, length, osc_codec::kBundleHeaderBytes)) return std::nullopt;
  RouteTarget target;
  if (!mRoutes.lookup(data, length, &target) || !target.handler || target.handler == &route_to_world)
    return std::nullopt;
  return target;
}

uint32_t ColdSwitchDiscards::discard(uint32_t sourceId, const uint8_t* data, uint32_t length, const char* reason,
                                     DiscardAnswers which, std::optional<NtpTime> scheduledFor) {
  const uint32_t walked =
      answer_discarded(data, length, sourceId, {reason, which, DeeperBundles::Told, scheduledFor}, *this);
  mCounts.discarded += walked;
  return walked;
}

void ColdSwitchDiscards::fail(uint32_t sourceId, const uint8_t* reply, uint32_t length) {
  // The answers of the control messages handed on before it go first.
  if (mControlSent) (void)handOnNow();
  if (writeWithRoom([&] { return mEgress.owe(sourceId, reply, length); })) {
    ++mCounts.answered;
    mFailsSent = true;
  }
}

}  // namespace orvane
