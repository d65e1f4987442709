#include "transport/stream_pacing.h"

#include <algorithm>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/answer_room.h"

namespace orvane {

StreamPacing::StreamPacing(IntakeView& intake, StreamPacingProbes probes, StreamPacingLimits limits)
    : mIntake(intake), mProbes(std::move(probes)), mLimits(limits) {}

StreamPacing::Outstanding& StreamPacing::outstandingOf(uint32_t clientId) {
  const std::lock_guard lock(mMutex);
  return mClients.try_emplace(clientId, clientId).first->second;
}

void StreamPacing::settle(Outstanding& outstanding) const {
  while (!outstanding.packets.empty() && mIntake.taken(outstanding.packets.front().first)) {
    outstanding.answerBytes -= outstanding.packets.front().second;
    outstanding.packets.pop_front();
  }
}

bool StreamPacing::deliver(uint32_t clientId, const uint8_t* packet, uint32_t length, const Offer& offer) {
  // Read once, with when it came: the engine orders it by that against
  // what falls due, however long it waits here for room or pace.
  const PacketFacts facts = PacketFacts::read(packet, length, PacketCame::now());
  // One reader thread delivers one packet at a time.
  thread_local AnswerParts parts;
  parts.cut(packet, length, facts);
  Outstanding& outstanding = outstandingOf(clientId);
  const NtpTime due = facts.due;
  if (!due.immediate()) outstanding.latestDue = std::max(outstanding.latestDue, due);
  // A "/schedule" is noted as it comes, held or not: a cold switch that
  // takes it from the client's hand may keep it for its time all the same.
  if (!due.immediate() && facts.scheduled)
    outstanding.latestScheduled = std::max(outstanding.latestScheduled.value_or(NtpTime{}), due);
  HeldBundles& held = outstanding.held;
  while (true) {
    switch (held.arrive(parts, packet, length, mIntake)) {
      case HeldBundles::Arrival::Go:
        if (parts.parts().size() == 1) return offerParts(clientId, parts, facts, offer, &held);
        (void)held.goes(packet, length, mIntake);
        return moveGoing(clientId, held, facts.came, offer, true);
      case HeldBundles::Arrival::Held: return true;
      case HeldBundles::Arrival::Refused: {
        const std::vector<uint8_t> fail = held.refusalOf(packet, length);
        if (mProbes.answer && !fail.empty()) mProbes.answer(clientId, fail.data(), static_cast<uint32_t>(fail.size()));
        mRefused.report();
        return true;
      }
      case HeldBundles::Arrival::Wait: break;
    }
    // What is held goes first; the first waits meanwhile only until what
    // went ahead of it has been performed.
    const size_t before = held.packets();
    if (!release(clientId, outstanding, offer)) return false;
    if (held.packets() != before) continue;
    if (!mProbes.taking()) return false;
    std::this_thread::sleep_for(std::max<std::chrono::microseconds>(mLimits.poll, std::chrono::milliseconds(5)));
  }
}

bool StreamPacing::idle(uint32_t clientId, const Offer& offer) {
  mRefused.flush();
  Outstanding* outstanding = nullptr;
  {
    const std::lock_guard lock(mMutex);
    const auto it = mClients.find(clientId);
    if (it == mClients.end() || it->second.held.empty()) return true;
    outstanding = &it->second;
  }
  return release(clientId, *outstanding, offer);
}

bool StreamPacing::release(uint32_t clientId, Outstanding& outstanding, const Offer& offer) {
  while (outstanding.held.due(mIntake) != nullptr) {
    if (!moveGoing(clientId, outstanding.held, PacketCame{}, offer, false)) return false;
    outstanding.held.pop();
  }
  return true;
}

bool StreamPacing::offerWhole(uint32_t clientId, std::span<const uint8_t> part, const PacketFacts& facts,
                              const Offer& offer, uint32_t* sequence) {
  const auto bytes = static_cast<uint32_t>(part.size());
  // No packet answers more than the whole ring (OutRingRoom::boundOfOffered).
  const uint64_t answer = std::min<uint64_t>(facts.answerBound, kOutRingSize);
  if (!admit(clientId, answer)) return false;
  if (!offer(part.data(), bytes, facts.came, sequence)) return false;
  noteOffered(clientId, *sequence, facts, answer);
  return true;
}

void StreamPacing::noteOffered(uint32_t clientId, uint32_t sequence, const PacketFacts& facts, uint64_t answerBytes) {
  offered(clientId, sequence, answerBytes);
  if (facts.due.immediate()) return;
  InRecordWatch watch(sequence, nullptr, 0);
  watch.due = facts.due;
  Outstanding& outstanding = outstandingOf(clientId);
  if (outstanding.latestTimed) watch.due = std::max(watch.due, outstanding.latestTimed->due);
  outstanding.latestTimed = watch;
  outstanding.latestTimedBringUp = mIntake.place().bringUp;
  if (facts.scheduled)
    outstanding.latestScheduled = std::max(outstanding.latestScheduled.value_or(NtpTime{}), watch.due);
}

bool StreamPacing::timedPending(uint32_t clientId) {
  Outstanding* outstanding = nullptr;
  {
    const std::lock_guard lock(mMutex);
    const auto it = mClients.find(clientId);
    if (it == mClients.end()) return false;
    outstanding = &it->second;
  }
  if (outstanding->latestDue.immediate() || !mIntake.dueWithin(outstanding->latestDue, kEndAwaitsTimedWithin))
    return false;
  if (!outstanding->held.empty()) return true;
  if (!outstanding->latestTimed && !outstanding->latestScheduled) return false;
  const InPlace now = mIntake.place();
  if (outstanding->latestScheduled && (!outstanding->latestTimed || now.bringUp != outstanding->latestTimedBringUp)) {
    // Whatever the switch kept is in the scheduler before anything written
    // since: the watch of the last record written so far covers it.
    outstanding->latestTimed.emplace(now.sequence - 1, nullptr, 0);
    outstanding->latestTimed->due = *outstanding->latestScheduled;
    outstanding->latestTimedBringUp = now.bringUp;
  }
  if (now.bringUp == outstanding->latestTimedBringUp && !mIntake.performed(*outstanding->latestTimed)) return true;
  outstanding->latestTimed.reset();
  outstanding->latestScheduled.reset();
  return false;
}

bool StreamPacing::offerParts(uint32_t clientId, const AnswerParts& parts, const PacketFacts& facts, const Offer& offer,
                              HeldBundles* aheadOf) {
  // One part, the packet itself: a cut bundle's go by moveGoing.
  const std::span<const uint8_t> part = parts.parts().front();
  uint32_t sequence = 0;
  if (!offerWhole(clientId, part, facts, offer, &sequence)) return false;
  if (aheadOf) aheadOf->wentAhead(sequence, part.data(), static_cast<uint32_t>(part.size()));
  return true;
}

bool StreamPacing::moveGoing(uint32_t clientId, HeldBundles& held, PacketCame came, const Offer& offer, bool ahead) {
  std::optional<InRecordWatch> before;
  while (true) {
    if (!mProbes.taking()) return false;
    std::span<const uint8_t> part;
    const HeldBundles::Turn turn = held.nextPart(mIntake, &part);
    if (turn == HeldBundles::Turn::Taken) return true;
    // Each part once the one before it has been performed; what the client
    // sent after the bundle once all of it has been (a due part that waits
    // for room would let a short command by).
    if (turn == HeldBundles::Turn::Wait || (before && !mIntake.performed(*before))) {
      std::this_thread::sleep_for(mLimits.poll);
      continue;
    }
    if (turn == HeldBundles::Turn::Done) return true;
    const auto bytes = static_cast<uint32_t>(part.size());
    const PacketFacts facts = PacketFacts::read(part.data(), bytes, came);
    const uint64_t answer = std::min<uint64_t>(facts.answerBound, kOutRingSize);
    if (!admit(clientId, answer)) return false;
    // The wait for room may have outlasted the World it was for.
    if (!held.claimPart(mIntake)) continue;
    uint32_t sequence = 0;
    if (!offer(part.data(), bytes, came, &sequence)) return false;
    held.partWent(sequence);
    noteOffered(clientId, sequence, facts, answer);
    if (ahead) held.wentAhead(sequence, part.data(), bytes);
    before.emplace(sequence, part.data(), bytes);
  }
}

bool StreamPacing::performed(InRecordWatch& watch) {
  while (true) {
    if (!mProbes.taking()) return false;
    if (mIntake.performed(watch)) return true;
    std::this_thread::sleep_for(mLimits.poll);
  }
}

bool StreamPacing::admit(uint32_t clientId, uint64_t answerBytes) {
  Outstanding& outstanding = outstandingOf(clientId);
  while (true) {
    if (!mProbes.taking()) return false;
    settle(outstanding);
    const bool withinBudget =
        outstanding.packets.empty() || outstanding.answerBytes + answerBytes <= mLimits.answerBudget;
    if (withinBudget && mProbes.unsentReplyBytes(clientId) < mLimits.unsentMark) return true;
    std::this_thread::sleep_for(mLimits.poll);
  }
}

void StreamPacing::offered(uint32_t clientId, uint32_t sequence, uint64_t answerBytes) {
  Outstanding& outstanding = outstandingOf(clientId);
  outstanding.packets.emplace_back(sequence, answerBytes);
  outstanding.answerBytes += answerBytes;
}

void StreamPacing::forget(uint32_t clientId) {
  size_t packets = 0;
  size_t parts = 0;
  {
    const std::lock_guard lock(mMutex);
    const auto it = mClients.find(clientId);
    if (it == mClients.end()) return;
    packets = it->second.held.packets();
    parts = it->second.held.parts();
    mClients.erase(it);
  }
  if (packets > 0 && mProbes.dropped) mProbes.dropped(clientId, packets, parts);
}

}  // namespace orvane
