#include "transport/stream_pacing.h"

#include <algorithm>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/answer_room.h"
#include "engine/runtime/discarded_commands.h"

namespace orvane {

// The "/fail"s the pacer owes a client of its own (a refusal, what a flush
// cancelled in its hand), each once there is room for it.
struct StreamPacing::ToClient final : DiscardReplySink {
  const StreamPacingProbes& probes;
  const StreamPacingLimits& limits;
  uint32_t client;
  bool sent = false;
  ToClient(const StreamPacingProbes& p, const StreamPacingLimits& l, uint32_t c) : probes(p), limits(l), client(c) {}
  void fail(uint32_t, const uint8_t* reply, uint32_t size) override {
    if (!probes.answer) return;
    while (probes.unsentReplyBytes && probes.unsentReplyBytes(client) >= limits.unsentMark) {
      if (!probes.taking()) return;
      std::this_thread::sleep_for(limits.poll);
    }
    for (uint32_t pass = 0; pass <= kHandOnPassesPerAnswer; ++pass) {
      if (probes.answer(client, reply, size)) {
        sent = true;
        return;
      }
      if (!probes.handOn || !probes.handOn()) return;
    }
  }
};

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

bool StreamPacing::deliver(uint32_t clientId, const uint8_t* packet, uint32_t length, const Offer& offer,
                           const StreamRead& read) {
  // Read once, with when it came (its reader read it): the engine orders it
  // by that against what falls due, however long it waited in the reader's
  // hand behind what the client sent before it, or waits here for room or
  // pace.
  PacketFacts facts = PacketFacts::read(packet, length, read.came.known() ? read.came : PacketCame::now());
  Outstanding& outstanding = outstandingOf(clientId);
  facts.readAt = read.place;
  // One reader thread delivers one packet at a time.
  thread_local AnswerParts parts;
  parts.cut(packet, length, facts);
  const NtpTime due = facts.due;
  if (!due.immediate()) outstanding.latestDue = std::max(outstanding.latestDue, due);
  // A "/schedule" is noted as it comes, held or not: a cold switch that
  // takes it from the client's hand may keep it for its time all the same.
  if (!due.immediate() && facts.scheduled)
    outstanding.latestScheduled = std::max(outstanding.latestScheduled.value_or(NtpTime{}), due);
  HeldBundles& held = outstanding.held;
  while (true) {
    const HeldBundles::Arrival arrival = held.arrive(parts, facts, packet, length, mIntake);
    answerFlushed(clientId, outstanding);
    switch (arrival) {
      case HeldBundles::Arrival::Go:
        if (parts.parts().size() == 1) return offerParts(clientId, parts, facts, offer, &held);
        (void)held.goes(facts, packet, length, mIntake);
        return moveGoing(clientId, held, offer, true);
      case HeldBundles::Arrival::Held: return true;
      case HeldBundles::Arrival::Refused: return refuse(clientId, outstanding, packet, length);
      case HeldBundles::Arrival::Discarded: return discard(clientId, outstanding, packet, length);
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

InPlace StreamPacing::read() { return mIntake.place(); }

bool StreamPacing::idle(uint32_t clientId, const Offer& offer) {
  mRefused.flush();
  Outstanding* outstanding = nullptr;
  {
    const std::lock_guard lock(mMutex);
    const auto it = mClients.find(clientId);
    if (it == mClients.end() || it->second.held.empty()) return true;
    outstanding = &it->second;
  }
  return release(clientId, *outstanding, offer, true);
}

bool StreamPacing::release(uint32_t clientId, Outstanding& outstanding, const Offer& offer, bool untilDropped) {
  while (true) {
    // A client gone with a reset leaves what it holds to its leaving, as
    // one that ended its side does: forget hands it on and says so.
    if (untilDropped && mProbes.dropped && mProbes.dropped(clientId)) return true;
    const bool due = outstanding.held.due(mIntake) != nullptr;
    answerFlushed(clientId, outstanding);
    if (!due) return true;
    if (!moveGoing(clientId, outstanding.held, offer, false)) return false;
    outstanding.held.pop();
  }
}

void StreamPacing::answerFlushed(uint32_t clientId, Outstanding& outstanding) {
  // As a refusal's: handed on before anything the client sends next, and
  // after what the engine answered of what it sent before them (a cut
  // bundle that went in ahead of them, performed by now): the gateway hands
  // that on, and another client's flush may be seen here before its pass.
  if (!outstanding.held.flushedToAnswer()) return;
  if (mProbes.handOn) (void)mProbes.handOn();
  ToClient toClient(mProbes, mLimits, clientId);
  (void)outstanding.held.answerFlushed(toClient);  // waits, in the sink, for room
  outstanding.refusalsUnsent = outstanding.refusalsUnsent || toClient.sent;
}

bool StreamPacing::refuse(uint32_t clientId, Outstanding& outstanding, const uint8_t* packet, uint32_t length) {
  // Each answer waits for the program's room for it, as a cold switch's
  // do; what the client sends next goes to the engine only once they have
  // been handed on (answersHandedOn), so that they come before anything it
  // answers.
  // A bundle refused answers a "/fail" for each of its messages: they too
  // wait while the client's replies wait unsent at the mark, so that a
  // client that reads is never dropped for them.
  // And they come after the answers of what the client sent before the
  // packet: once the engine has taken all of it, what it answered at once
  // is handed on first.
  if (!earlierTaken(outstanding)) return false;
  if (mProbes.handOn) (void)mProbes.handOn();
  ToClient toClient(mProbes, mLimits, clientId);
  (void)outstanding.held.refuse(packet, length, toClient);
  outstanding.refusalsUnsent = outstanding.refusalsUnsent || toClient.sent;
  mRefused.report();
  return mProbes.taking();
}

bool StreamPacing::discard(uint32_t clientId, Outstanding& outstanding, const uint8_t* packet, uint32_t length) {
  // After what the switch answered, which is handed on before the new
  // World's first block, and, as a refusal, after the answers of what the
  // client sent before it.
  while (!mIntake.blockEndedIn(mIntake.place().bringUp)) {
    if (!mProbes.taking()) return false;
    std::this_thread::sleep_for(mLimits.poll);
  }
  if (!earlierTaken(outstanding)) return false;
  if (mProbes.handOn) (void)mProbes.handOn();
  ToClient toClient(mProbes, mLimits, clientId);
  (void)outstanding.held.discard(packet, length, toClient);
  outstanding.refusalsUnsent = outstanding.refusalsUnsent || toClient.sent;
  return mProbes.taking();
}

bool StreamPacing::earlierTaken(Outstanding& outstanding) {
  while (true) {
    if (!mProbes.taking()) return false;
    settle(outstanding);
    if (outstanding.packets.empty()) return true;
    std::this_thread::sleep_for(mLimits.poll);
  }
}

bool StreamPacing::answersHandedOn(Outstanding& outstanding) {
  if (!outstanding.refusalsUnsent) return true;
  outstanding.refusalsUnsent = false;
  return !mProbes.handOn || mProbes.handOn() || mProbes.taking();
}

bool StreamPacing::offerWhole(uint32_t clientId, std::span<const uint8_t> part, const PacketFacts& facts,
                              const Offer& offer, uint32_t* sequence) {
  const auto bytes = static_cast<uint32_t>(part.size());
  // No packet answers more than the whole ring (OutRingRoom::boundOfOffered).
  const uint64_t answer = std::min<uint64_t>(facts.answerBound, kOutRingSize);
  if (!admit(clientId, answer)) return false;
  if (!answersHandedOn(outstandingOf(clientId))) return false;
  if (!offer(part.data(), bytes, facts.came, sequence, nullptr)) return false;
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

bool StreamPacing::moveGoing(uint32_t clientId, HeldBundles& held, const Offer& offer, bool ahead) {
  // A stream's reader waits on its own thread, a little at a time.
  struct Pacer final : PartWriter {
    StreamPacing& pacing;
    uint32_t client;
    const Offer& offer;
    Pacer(StreamPacing& p, uint32_t c, const Offer& o) : pacing(p), client(c), offer(o) {}
    Result admit(std::span<const uint8_t>, uint64_t answerBytes) override {
      return pacing.admit(client, answerBytes) && pacing.answersHandedOn(pacing.outstandingOf(client))
                 ? Result::Done
                 : Result::Stopped;
    }
    Result write(std::span<const uint8_t> part, const PacketFacts& facts, uint64_t answerBytes, InRingClaim& claim,
                 uint32_t* sequence) override {
      if (!offer(part.data(), static_cast<uint32_t>(part.size()), facts.came, sequence, &claim)) return Result::Stopped;
      pacing.noteOffered(client, *sequence, facts, answerBytes);
      return Result::Done;
    }
    Result pause() override {
      if (!pacing.mProbes.taking()) return Result::Stopped;
      std::this_thread::sleep_for(pacing.mLimits.poll);
      return Result::Done;
    }
  } pacer(*this, clientId, offer);
  return GoingParts::move(held, mIntake, pacer, ahead) == GoingParts::Moved::AllGone;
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

void StreamPacing::forget(uint32_t clientId, const Offer& offer) {
  Outstanding* outstanding = nullptr;
  {
    const std::lock_guard lock(mMutex);
    const auto it = mClients.find(clientId);
    if (it == mClients.end()) return;
    outstanding = &it->second;
  }
  // What it held goes on for its time, as what it timed and handed on
  // before stays in the scheduler for its time.
  HeldBundles::Left left;
  if (!outstanding->held.empty())
    left = outstanding->held.leave(
        mIntake, [&](std::span<const uint8_t> part, PacketCame came, InRingClaim& claim, uint32_t* sequence) {
          return offer && mProbes.taking() &&
                 offer(part.data(), static_cast<uint32_t>(part.size()), came, sequence, &claim);
        });
  {
    const std::lock_guard lock(mMutex);
    mClients.erase(clientId);
  }
  if ((left.handedOn > 0 || left.dropped > 0) && mProbes.left) mProbes.left(clientId, left);
}

}  // namespace orvane
