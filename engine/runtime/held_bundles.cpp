#include "engine/runtime/held_bundles.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/schedule_message.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {
namespace {

// A client's flush, as it goes ahead of what is held (with its zero byte).
constexpr char kFlushAddress[] = "/sched/flush";

// Every HeldBundles that lives, for the bring-up to look in. Its lock is
// taken before any one's own.
struct HeldRegistry {
  std::mutex mutex;
  std::vector<HeldBundles*> all;
};

HeldRegistry& held_registry() {
  static HeldRegistry registry;
  return registry;
}

// The bring-up whose World a packet held at that place is for: one that
// came before any bring-up waits for the first World.
uint32_t world_of(InPlace place) { return std::max<uint32_t>(place.bringUp, 1); }

// The kind of timed packet the facts tell of, as timed_packet_of would: a
// "/schedule" of a valid time (facts.due is then never immediate), else a
// bundle.
TimedKind timed_kind_of(const PacketFacts& facts) {
  return facts.scheduled && !facts.due.immediate() ? TimedKind::Scheduled : TimedKind::Bundle;
}

}  // namespace

bool HeldTotal::take(size_t cost) {
  const std::lock_guard lock(mMutex);
  const size_t packets = mPackets.load(std::memory_order_relaxed);
  const size_t bytes = mBytes.load(std::memory_order_relaxed);
  if (packets >= mBound.packets || bytes + cost > mBound.bytes) return false;
  mPackets.store(packets + 1, std::memory_order_relaxed);
  mBytes.store(bytes + cost, std::memory_order_relaxed);
  return true;
}

void HeldTotal::give(size_t cost) {
  const std::lock_guard lock(mMutex);
  mPackets.fetch_sub(1, std::memory_order_relaxed);
  mBytes.fetch_sub(cost, std::memory_order_relaxed);
}

HeldTotal& held_total() {
  static HeldTotal total;
  return total;
}

size_t HeldBundles::costOf(const HeldBundle& held) {
  return sizeof(HeldBundle) + sizeof(std::unique_ptr<HeldBundle>) + held.packet.capacity() + held.parts.heldBytes();
}

HeldBundles::HeldBundles(uint32_t sourceId, Bound bound, HeldTotal& total)
    : mSourceId(sourceId), mBound(bound), mTotal(total) {
  HeldRegistry& registry = held_registry();
  const std::lock_guard lock(registry.mutex);
  registry.all.push_back(this);
}

HeldBundles::HeldBundles(uint32_t sourceId) : HeldBundles(sourceId, Bound{}) {}

HeldBundles::HeldBundles(Bound bound) : HeldBundles(0, bound) {}

HeldBundles::~HeldBundles() {
  {
    HeldRegistry& registry = held_registry();
    const std::lock_guard lock(registry.mutex);
    std::erase(registry.all, this);
  }
  clear();
}

void discard_held_bundles_before(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded) {
  HeldRegistry& registry = held_registry();
  const std::lock_guard lock(registry.mutex);
  for (HeldBundles* held : registry.all) held->discardBefore(bringUp, discarded);
}

void HeldBundles::discardBefore(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded) {
  const std::lock_guard lock(mMutex);
  // The one going is taken as the rest of its parts, or whole while none
  // went.
  const bool goingTaken = mGoing && !mTaken && world_of(mHeld.front()->place) < bringUp;
  std::vector<const HeldBundle*> old;
  for (auto it = mHeld.begin(); it != mHeld.end(); ++it) {
    const bool going = mGoing && it == mHeld.begin();
    if ((going ? goingTaken : true) && world_of((*it)->place) < bringUp) old.push_back(it->get());
  }
  if (old.empty()) return;
  // Held by time; told in the order they came (places grow as they come,
  // and packets held one after the other, with nothing written between,
  // share one). What came after a bundle whose parts went stands after
  // those parts.
  std::sort(old.begin(), old.end(), [](const HeldBundle* a, const HeldBundle* b) { return a->arrival < b->arrival; });
  const HeldBundle* going = goingTaken ? mHeld.front().get() : nullptr;
  // A part whose write the IN ring took before its reset, not yet noted by
  // its writer: it is in the old World's ring, and its discards.
  const bool partWritten = going && mPartClaim.written.load(std::memory_order_acquire);
  std::optional<InPlace> after;
  for (const HeldBundle* held : old) {
    const InPlace place = after ? std::max(*after, held->place) : held->place;
    if (held == going && (held->nextPart > 0 || partWritten)) {
      // The parts not yet gone.
      const auto& parts = held->parts.parts();
      const InPlace rest = partWritten ? InPlace{.bringUp = world_of(held->place),
                                                 .sequence = mPartClaim.sequence.load(std::memory_order_relaxed) + 1}
                                       : held->afterParts.value_or(place);
      for (size_t i = held->nextPart + (partWritten ? 1 : 0); i < parts.size(); ++i)
        if (discarded) discarded(HeldPacket{mSourceId, parts[i], std::max(rest, place)});
      after = std::max(rest, place);
      continue;
    }
    if (discarded) discarded(HeldPacket{mSourceId, std::span<const uint8_t>(held->packet), place});
  }
  if (goingTaken) mTaken = true;
  std::optional<InPlace> earliest;
  for (auto it = mHeld.begin(); it != mHeld.end();) {
    const bool keep = (*it).get() == going || std::find(old.begin(), old.end(), it->get()) == old.end();
    if (!keep) {
      mBytes -= (*it)->packet.size();
      mTotal.give((*it)->cost);
      it = mHeld.erase(it);
    } else {
      earliest = std::min(earliest.value_or((*it)->place), (*it)->place);
      ++it;
    }
  }
  if (earliest) mEarliestPlace = *earliest;
}

bool HeldBundles::empty() const {
  const std::lock_guard lock(mMutex);
  return mHeld.empty();
}

size_t HeldBundles::packets() const {
  const std::lock_guard lock(mMutex);
  return mHeld.size();
}

bool HeldBundles::aheadPerformed(HeldBundle& held, IntakeView& intake) {
  if (held.lastAhead && intake.performed(*held.lastAhead)) held.lastAhead.reset();
  if (held.latestAhead && intake.performed(*held.latestAhead)) held.latestAhead.reset();
  return !held.lastAhead && !held.latestAhead;
}

void HeldBundles::dropFlushed(IntakeView& intake) {
  // Places grow as packets come: with no flush since the earliest held one
  // came, none of them was cancelled, and a client holding thousands is not
  // walked whole at each packet it sends.
  if (mHeld.empty() || (!intake.flushedSince(mEarliestPlace, TimedKind::Bundle) &&
                        !intake.flushedSince(mEarliestPlace, TimedKind::Scheduled)))
    return;
  std::optional<InPlace> earliest;
  const size_t answeredBefore = mFlushed.size();
  for (auto it = mHeld.begin(); it != mHeld.end();) {
    HeldBundle& held = **it;
    const bool going = mGoing && it == mHeld.begin();
    if (!going && aheadPerformed(held, intake) && intake.flushedSince(held.place, held.kind)) {
      mBytes -= held.packet.size();
      mTotal.give(held.cost);
      mFlushed.push_back(Flushed{held.arrival, held.kind, std::move(held.packet)});
      it = mHeld.erase(it);
    } else {
      earliest = std::min(earliest.value_or(held.place), held.place);
      ++it;
    }
  }
  if (earliest) mEarliestPlace = *earliest;
  // Held by time, answered in the order the client sent them.
  std::sort(mFlushed.begin() + static_cast<std::ptrdiff_t>(answeredBefore), mFlushed.end(),
            [](const Flushed& a, const Flushed& b) { return a.arrival < b.arrival; });
}

bool HeldBundles::answerFlushed(DiscardReplySink& sink, const MayAnswer& mayAnswer) {
  while (true) {
    Flushed next;
    {
      const std::lock_guard lock(mMutex);
      if (mFlushed.empty()) return true;
      if (mayAnswer && !mayAnswer(mFlushed.front().kind, mFlushed.front().packet)) return false;
      next = std::move(mFlushed.front());
      mFlushed.pop_front();
    }
    (void)answer_flushed(next.kind, next.packet, mSourceId, sink);
  }
}

bool HeldBundles::flushedToAnswer() const {
  const std::lock_guard lock(mMutex);
  return !mFlushed.empty();
}

bool HeldBundles::firstPending(IntakeView& intake) const {
  if (mHeld.empty()) return false;
  const HeldBundle& first = *mHeld.front();
  return mGoing || !first.cut() || first.due.immediate() || intake.dueWithin(first.due, kHeldBundleLead);
}

HeldBundles::Arrival HeldBundles::arrive(const AnswerParts& parts, const PacketFacts& facts, const uint8_t* packet,
                                         uint32_t length, IntakeView& intake) {
  const std::lock_guard lock(mMutex);
  const NtpTime due = facts.due;
  const bool cut = parts.parts().size() > 1;
  const bool heldForItsTime = cut && !due.immediate() && !intake.dueWithin(due, kHeldBundleLead);
  if (mFlushAhead) {
    if (!intake.performed(*mFlushAhead)) return Arrival::Wait;
    mFlushAhead.reset();
  }
  if (!mHeld.empty()) {
    dropFlushed(intake);
    // What a flush cancelled is answered before anything sent after it.
    if (!mFlushed.empty() || firstPending(intake)) return Arrival::Wait;
  }
  if (!mFlushed.empty()) return Arrival::Wait;
  // The place read once: a packet held at it is the World's it names, and
  // the bring-up's discard takes it from here.
  const InPlace place = intake.place();
  if (sentToWorldGone(facts, packet, length, place.bringUp)) return Arrival::Discarded;
  // What would be performed before every one held anyway goes ahead.
  const bool first = mHeld.empty() || due < mHeld.front()->due;
  if (first && !heldForItsTime) return Arrival::Go;
  mTotalRefused = false;
  mRefusedForItsTime = heldForItsTime;
  if (mHeld.size() >= mBound.packets || mBytes + length > mBound.bytes) return Arrival::Refused;
  auto held = std::make_unique<HeldBundle>();
  held->packet.assign(packet, packet + length);
  held->parts.cut(held->packet.data(), length, facts);
  held->cost = costOf(*held);
  if (!mTotal.take(held->cost)) {
    mTotalRefused = true;
    return Arrival::Refused;
  }
  held->kind = timed_kind_of(facts);
  held->due = due;
  held->came = facts.came;
  held->place = place;
  held->arrival = mArrivals++;
  if (mHeld.empty()) mEarliestPlace = held->place;
  // After every one due at its time or before: the scheduler performs those
  // of the same time in the order they came.
  const auto at = std::upper_bound(mHeld.begin(), mHeld.end(), due,
                                   [](NtpTime time, const std::unique_ptr<HeldBundle>& h) { return time < h->due; });
  mHeld.insert(at, std::move(held));
  mBytes += length;
  return Arrival::Held;
}

void HeldBundles::wentAhead(uint32_t sequence, const uint8_t* part, uint32_t length) {
  const std::lock_guard lock(mMutex);
  if (mHeld.empty()) return;
  const InRecordWatch watch(sequence, part, length);
  if (length >= sizeof kFlushAddress && std::memcmp(part, kFlushAddress, sizeof kFlushAddress) == 0)
    mFlushAhead = watch;
  const NtpTime due = packet_due(part, length);
  for (const std::unique_ptr<HeldBundle>& held : mHeld) {
    held->lastAhead = watch;
    if (!due.immediate() && (!held->latestAhead || held->latestAheadDue <= due)) {
      held->latestAhead = watch;
      held->latestAheadDue = due;
    }
  }
}

HeldBundle* HeldBundles::due(IntakeView& intake) {
  const std::lock_guard lock(mMutex);
  if (mGoing) return mHeld.front().get();
  dropFlushed(intake);
  if (!firstPending(intake) || !aheadPerformed(*mHeld.front(), intake)) return nullptr;
  // Held for a World gone: the bring-up that follows it takes it away.
  if (world_of(mHeld.front()->place) < intake.place().bringUp) return nullptr;
  mGoing = true;
  return mHeld.front().get();
}

HeldBundle* HeldBundles::goes(const PacketFacts& facts, const uint8_t* packet, uint32_t length, IntakeView& intake) {
  const std::lock_guard lock(mMutex);
  auto going = std::make_unique<HeldBundle>();
  going->packet.assign(packet, packet + length);
  going->parts.cut(going->packet.data(), length, facts);
  // It goes at once, past any bound: what goes is never refused.
  going->cost = 0;
  going->kind = timed_kind_of(facts);
  going->due = facts.due;
  going->came = facts.came;
  going->place = intake.place();
  going->arrival = mArrivals++;
  if (mHeld.empty()) mEarliestPlace = going->place;
  mBytes += length;
  mHeld.push_front(std::move(going));
  mGoing = true;
  mTaken = false;
  return mHeld.front().get();
}

bool HeldBundles::sentToWorldGone(const PacketFacts& facts, const uint8_t* packet, uint32_t length, uint32_t bringUp) {
  if (facts.readAt.bringUp == 0 || facts.readAt.bringUp >= bringUp || facts.due.immediate()) return false;
  const std::optional<TimedPacket> timed = timed_packet_of(packet, length);
  return timed && at_cold_switch(timed->kind, timed->held) == AtSwitch::Discarded;
}

uint32_t HeldBundles::discard(const uint8_t* packet, uint32_t length, DiscardReplySink& sink) const {
  const std::optional<TimedPacket> timed = timed_packet_of(packet, length);
  if (!timed) return 0;
  // As the switch settles it: a "/schedule" as its inner packet.
  return answer_discarded(timed->held.data(), static_cast<uint32_t>(timed->held.size()), mSourceId,
                          {kColdSwitchDiscardReason, DiscardAnswers::Owed, DeeperBundles::Told}, sink);
}

bool HeldBundles::worldGone(const HeldBundle& held, IntakeView& intake) const {
  return mTaken || world_of(held.place) != intake.place().bringUp;
}

HeldBundles::Turn HeldBundles::nextPart(IntakeView& intake, std::span<const uint8_t>* part) {
  const std::lock_guard lock(mMutex);
  if (!mGoing) return Turn::Done;
  const HeldBundle& going = *mHeld.front();
  if (mTaken) return Turn::Taken;
  // What the client sent after it waits until all of it has been performed
  // (a due part that waits for room would let a short command by).
  if (going.lastPart && !intake.performed(*mHeld.front()->lastPart)) return Turn::Wait;
  const auto& parts = going.parts.parts();
  if (going.nextPart >= parts.size()) return Turn::Done;
  // Its World is gone: the bring-up takes the rest.
  if (worldGone(going, intake)) return Turn::Wait;
  *part = parts[going.nextPart];
  mPartClaim.aim(world_of(going.place));
  return Turn::Part;
}

PacketCame HeldBundles::goingCame() const {
  const std::lock_guard lock(mMutex);
  return mGoing ? mHeld.front()->came : PacketCame{};
}

void HeldBundles::partWent(std::optional<uint32_t> sequence) {
  const std::lock_guard lock(mMutex);
  if (!mGoing) return;
  HeldBundle& going = *mHeld.front();
  // Noted here from now on: a bring-up's discard no longer asks the claim.
  mPartClaim.aim(0);
  if (!sequence) return;
  // A cut bundle's next part, and what the client sent after it, wait
  // until this one has been performed; a packet of one part waits for
  // nothing, as it would not have in the scheduler.
  const std::span<const uint8_t> part = going.parts.parts()[going.nextPart];
  if (going.cut()) going.lastPart.emplace(*sequence, part.data(), static_cast<uint32_t>(part.size()));
  ++going.nextPart;
  going.afterParts = InPlace{.bringUp = world_of(going.place), .sequence = *sequence + 1};
}

void HeldBundles::dropFront() {
  mBytes -= mHeld.front()->packet.size();
  if (mHeld.front()->cost > 0) mTotal.give(mHeld.front()->cost);
  mHeld.pop_front();
}

void HeldBundles::pop() {
  const std::lock_guard lock(mMutex);
  if (!mGoing) return;
  dropFront();
  mGoing = false;
  mTaken = false;
}

HeldBundles::Left HeldBundles::leave(IntakeView& intake, const WritePart& write) {
  Left left;
  bool writing = true;
  while (true) {
    std::unique_ptr<HeldBundle> held;
    bool goingRest = false;
    {
      const std::lock_guard lock(mMutex);
      if (mHeld.empty()) break;
      // A cut bundle whose parts were going when its writer stopped has
      // been handed on in part: the rest goes with the others.
      const bool going = mGoing;
      mGoing = false;
      const bool kept =
          !mTaken && kept_when_its_client_leaves(mHeld.front()->kind) && !worldGone(*mHeld.front(), intake) && writing;
      mTaken = false;
      if (!kept) {
        ++left.dropped;
        left.droppedParts += mHeld.front()->parts.parts().size() - (going ? mHeld.front()->nextPart : 0);
        dropFront();
        continue;
      }
      // Out of the bring-up's reach while it is written: claimed for its
      // World below, as a part is.
      mBytes -= mHeld.front()->packet.size();
      if (mHeld.front()->cost > 0) mTotal.give(mHeld.front()->cost);
      held = std::move(mHeld.front());
      mHeld.pop_front();
      goingRest = going;
    }
    // The IN ring refuses it once a later bring-up has reset it, under the
    // writer lock the write takes: it reaches no World but its own.
    InRingClaim claim{.goingPart = goingRest};
    bool refused = false;
    const auto& parts = held->parts.parts();
    for (size_t i = held->nextPart; i < parts.size() && writing && !refused; ++i) {
      uint32_t sequence = 0;
      claim.aim(world_of(held->place));
      writing = write(parts[i], held->came, claim, &sequence);
      refused = !writing && claim.refused.load(std::memory_order_acquire);
      if (!writing) {
        ++left.dropped;
        left.droppedParts += parts.size() - i;
      }
    }
    // Its World gone, the ones after it are dropped by their own check.
    if (refused)
      writing = true;
    else if (writing)
      ++left.handedOn;
  }
  const std::lock_guard lock(mMutex);
  mBytes = 0;
  return left;
}

size_t HeldBundles::parts() const {
  const std::lock_guard lock(mMutex);
  size_t all = 0;
  for (const std::unique_ptr<HeldBundle>& held : mHeld) all += held->parts.parts().size();
  return all;
}

void HeldBundles::clear() {
  const std::lock_guard lock(mMutex);
  while (!mHeld.empty()) dropFront();
  mBytes = 0;
  mGoing = false;
  mTaken = false;
}

GoingParts::Moved GoingParts::move(HeldBundles& held, IntakeView& intake, PartWriter& writer, bool ahead) {
  using Result = PartWriter::Result;
  const auto waited = [&](Result r) {
    return r == Result::Done ? Moved::AllGone : r == Result::NotNow ? Moved::NotYet : Moved::Stopped;
  };
  while (true) {
    std::span<const uint8_t> part;
    switch (held.nextPart(intake, &part)) {
      case HeldBundles::Turn::Taken:  // a cold switch took the rest, and answers it
      case HeldBundles::Turn::Done: return Moved::AllGone;
      case HeldBundles::Turn::Wait:
        if (const Result r = writer.pause(); r != Result::Done) return waited(r);
        continue;
      case HeldBundles::Turn::Part: break;
    }
    const auto bytes = static_cast<uint32_t>(part.size());
    // Read once: its answer bound paces it, and its time and kind are noted
    // by the writer; it came when the bundle did.
    const PacketFacts facts = PacketFacts::read(part.data(), bytes, held.goingCame());
    // No packet answers more than the whole ring (OutRingRoom::boundOfOffered).
    const uint64_t answer = std::min<uint64_t>(facts.answerBound, kOutRingSize);
    if (const Result r = writer.admit(part, answer); r != Result::Done) return waited(r);
    InRingClaim& claim = held.partClaim();
    uint32_t sequence = 0;
    const Result written = writer.write(part, facts, answer, claim, &sequence);
    const bool refused = written != Result::Done && claim.refused.load(std::memory_order_acquire);
    held.partWent(written == Result::Done ? std::optional<uint32_t>(sequence) : std::nullopt);
    // Its World is gone (the wait for room, or for the pace, outlasted
    // it): the bring-up takes it with the rest.
    if (refused) {
      if (const Result r = writer.pause(); r != Result::Done) return waited(r);
      continue;
    }
    if (written != Result::Done) return waited(written);
    if (ahead) held.wentAhead(sequence, part.data(), bytes);
  }
}

uint32_t HeldBundles::refuse(const uint8_t* packet, uint32_t length, DiscardReplySink& sink) const {
  const Bound bound = mTotalRefused ? Bound{mTotal.bound().packets, mTotal.bound().bytes} : mBound;
  char why[160];
  std::snprintf(why, sizeof why, "Held %s a cut bundle not yet due: past %s bound (%zu packets, %zu bytes)",
                mRefusedForItsTime ? "as" : "behind", mTotalRefused ? "all clients'" : "one client's", bound.packets,
                bound.bytes);
  return answer_refused_packet(packet, length, mSourceId, why, sink);
}

}  // namespace orvane
