#include "engine/runtime/held_bundles.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/schedule_message.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_outcome.h"
#include "server/packet_writer.h"

namespace orvane {
namespace {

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

}  // namespace

HeldBundles::HeldBundles(uint32_t sourceId, Bound bound) : mSourceId(sourceId), mBound(bound) {
  HeldRegistry& registry = held_registry();
  const std::lock_guard lock(registry.mutex);
  registry.all.push_back(this);
}

HeldBundles::HeldBundles(uint32_t sourceId) : HeldBundles(sourceId, Bound{}) {}

HeldBundles::HeldBundles(Bound bound) : HeldBundles(0, bound) {}

HeldBundles::~HeldBundles() {
  HeldRegistry& registry = held_registry();
  const std::lock_guard lock(registry.mutex);
  std::erase(registry.all, this);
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
  std::optional<InPlace> after;
  for (const HeldBundle* held : old) {
    const InPlace place = after ? std::max(*after, held->place) : held->place;
    if (held == going && (held->nextPart > 0 || held->partInFlight)) {
      // The parts not yet gone (a part being written counts as gone: it
      // reaches the old World's ring or its discards).
      const auto& parts = held->parts.parts();
      const InPlace rest = held->afterParts.value_or(place);
      for (size_t i = held->nextPart + (held->partInFlight ? 1 : 0); i < parts.size(); ++i)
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
  if (mHeld.empty() || !intake.flushedSince(mEarliestPlace)) return;
  std::optional<InPlace> earliest;
  for (auto it = mHeld.begin(); it != mHeld.end();) {
    HeldBundle& held = **it;
    const bool going = mGoing && it == mHeld.begin();
    if (!going && aheadPerformed(held, intake) && intake.flushedSince(held.place)) {
      mBytes -= held.packet.size();
      it = mHeld.erase(it);
    } else {
      earliest = std::min(earliest.value_or(held.place), held.place);
      ++it;
    }
  }
  if (earliest) mEarliestPlace = *earliest;
}

bool HeldBundles::firstPending(IntakeView& intake) const {
  if (mHeld.empty()) return false;
  const HeldBundle& first = *mHeld.front();
  return mGoing || !first.cut() || first.due.immediate() || intake.dueWithin(first.due, kHeldBundleLead);
}

HeldBundles::Arrival HeldBundles::arrive(const AnswerParts& parts, const uint8_t* packet, uint32_t length,
                                         IntakeView& intake) {
  const std::lock_guard lock(mMutex);
  const NtpTime due = packet_due(packet, length);
  const bool cut = parts.parts().size() > 1;
  const bool heldForItsTime = cut && !due.immediate() && !intake.dueWithin(due, kHeldBundleLead);
  if (!mHeld.empty()) {
    dropFlushed(intake);
    if (firstPending(intake)) return Arrival::Wait;
  }
  // What would be performed before every one held anyway goes ahead.
  const bool first = mHeld.empty() || due < mHeld.front()->due;
  if (first && !heldForItsTime) return Arrival::Go;
  if (mHeld.size() >= mBound.packets || mBytes + length > mBound.bytes) return Arrival::Refused;
  auto held = std::make_unique<HeldBundle>();
  held->packet.assign(packet, packet + length);
  held->parts.cut(held->packet.data(), length);
  held->due = due;
  held->place = intake.place();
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

HeldBundle* HeldBundles::goes(const uint8_t* packet, uint32_t length, IntakeView& intake) {
  const std::lock_guard lock(mMutex);
  auto going = std::make_unique<HeldBundle>();
  going->packet.assign(packet, packet + length);
  going->parts.cut(going->packet.data(), length);
  going->due = packet_due(packet, length);
  going->place = intake.place();
  going->arrival = mArrivals++;
  if (mHeld.empty()) mEarliestPlace = going->place;
  mBytes += length;
  mHeld.push_front(std::move(going));
  mGoing = true;
  mTaken = false;
  return mHeld.front().get();
}

bool HeldBundles::worldGone(const HeldBundle& held, IntakeView& intake) const {
  return mTaken || world_of(held.place) != intake.place().bringUp;
}

HeldBundles::Turn HeldBundles::nextPart(IntakeView& intake, std::span<const uint8_t>* part) {
  const std::lock_guard lock(mMutex);
  if (!mGoing) return Turn::Done;
  const HeldBundle& going = *mHeld.front();
  if (mTaken) return Turn::Taken;
  const auto& parts = going.parts.parts();
  if (going.nextPart >= parts.size()) return Turn::Done;
  // Its World is gone: the bring-up that follows it takes the rest.
  if (worldGone(going, intake)) return Turn::Wait;
  *part = parts[going.nextPart];
  return Turn::Part;
}

bool HeldBundles::claimPart(IntakeView& intake) {
  const std::lock_guard lock(mMutex);
  if (!mGoing || worldGone(*mHeld.front(), intake)) return false;
  mHeld.front()->partInFlight = true;
  return true;
}

void HeldBundles::partWent(std::optional<uint32_t> sequence) {
  const std::lock_guard lock(mMutex);
  if (!mGoing) return;
  HeldBundle& going = *mHeld.front();
  going.partInFlight = false;
  if (!sequence) return;
  ++going.nextPart;
  going.afterParts = InPlace{.bringUp = world_of(going.place), .sequence = *sequence + 1};
}

void HeldBundles::pop() {
  const std::lock_guard lock(mMutex);
  if (!mGoing) return;
  mBytes -= mHeld.front()->packet.size();
  mHeld.pop_front();
  mGoing = false;
  mTaken = false;
}

size_t HeldBundles::parts() const {
  const std::lock_guard lock(mMutex);
  size_t all = 0;
  for (const std::unique_ptr<HeldBundle>& held : mHeld) all += held->parts.parts().size();
  return all;
}

void HeldBundles::clear() {
  const std::lock_guard lock(mMutex);
  mHeld.clear();
  mBytes = 0;
  mGoing = false;
  mTaken = false;
}

std::vector<uint8_t> HeldBundles::refusalOf(const uint8_t* packet, uint32_t length) const {
  // A bundle is named by its first message, so that a client with many
  // held can tell which was refused.
  const std::optional<DiscardedCommand> named = refused_packet_name(packet, length);
  char why[200];
  std::snprintf(why, sizeof why,
                "Held behind a cut bundle not yet due, past the most one client may have held (%zu packets, %zu "
                "bytes): nothing of it was performed.",
                mBound.packets, mBound.bytes);
  char buffer[512];
  PacketWriter w(buffer, sizeof buffer);
  if (named)
    write_fail(w, named->name, why, named->first);
  else
    write_fail(w, "#bundle", why);
  if (w.overflowed()) return {};
  return {reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data()) + w.size()};
}

}  // namespace orvane
