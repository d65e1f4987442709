#include "engine/host/control/peer_intake.h"

#include "engine/host/control/peer_command_drain.h"
#include "engine/runtime/answer_room.h"
#include "engine/runtime/command_intake.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"

namespace orvane {

PeerIntake::PeerIntake(uint8_t* plane) : mPlane(plane) {
  (void)engine_out_ring_room().countRepliesLostOf(kShmClientId);
  mLostSeen = engine_out_ring_room().repliesLostOf(kShmClientId);
}

bool PeerIntake::admits(uint64_t answerBytes) {
  while (!mOutstanding.empty() && in_record_taken(mOutstanding.front().first)) {
    mOutstandingBytes -= mOutstanding.front().second;
    mOutstanding.pop_front();
  }
  const PeerPlaneHeader* header = peer_plane_header(mPlane);
  const uint32_t replyUsed = ring_bytes_in_use(header->replyWrite.load(std::memory_order_acquire),
                                               header->replyRead.load(std::memory_order_acquire), kPeerReplyRingSize);
  // Only this thread moves replies from the OUT ring to the peer's, so what
  // is in the OUT ring now is at most what may still come of commands
  // already performed; one byte of each ring always stays free.
  const uint32_t outUsed = OutRingRoom::used();
  if (mOutstanding.empty() && replyUsed == 0 && outUsed == 0) return true;
  const uint64_t taken = uint64_t{replyUsed} + 1 + outUsed + mOutstandingBytes;
  return taken < kPeerReplyRingSize && answerBytes <= kPeerReplyRingSize - taken;
}

bool PeerIntake::movePart(std::span<const uint8_t> part, uint32_t sourceId, const std::atomic<bool>* stop,
                          uint32_t& sequence) {
  const uint32_t bytes = static_cast<uint32_t>(part.size());
  const uint64_t answer = OutRingRoom::boundOfOffered(part.data(), bytes);
  if (!admits(answer)) return false;
  if (!write_in_ring(part.data(), bytes, sourceId, &sequence, stop)) return false;
  mOutstanding.emplace_back(sequence, answer);
  mOutstandingBytes += answer;
  return true;
}

bool PeerIntake::offer(const uint8_t* payload, uint32_t length, uint32_t sourceId, const std::atomic<bool>* stop) {
  // The drain offers the same record again until it is taken whole.
  if (payload != mCutOf || length != mCutLength) {
    mParts.cut(payload, length);
    mCutOf = payload;
    mCutLength = length;
    mNextPart = 0;
    mPartBefore.reset();
  }
  const auto& parts = mParts.parts();
  bool ahead = false;
  if (mNextPart == 0) {
    const NtpTime due = packet_due(payload, length);
    if (mHeld) {
      // What would be performed before the held bundle anyway goes ahead of
      // it while none of it has gone; anything else waits for it.
      ahead =
          parts.size() == 1 && due < mHeld->due && mHeld->next == 0 && !intake_due_within(mHeld->due, kHeldBundleLead);
      if (!ahead && !advanceHeld(sourceId, stop)) return false;
    }
    if (!mHeld && parts.size() > 1 && !due.immediate() && !intake_due_within(due, kHeldBundleLead)) {
      mHeld = std::make_unique<Held>();
      mHeld->due = due;
      mHeld->place = in_sequence_next();
      std::swap(mHeld->parts, mParts);
      mHolding.store(true, std::memory_order_release);
      mCutOf = nullptr;
      mCutLength = 0;
      return true;
    }
  }
  for (; mNextPart < parts.size(); ++mNextPart) {
    if (mPartBefore && !mPartBefore->performed()) return false;
    const std::span<const uint8_t> part = parts[mNextPart];
    const uint32_t bytes = static_cast<uint32_t>(part.size());
    uint32_t sequence = 0;
    if (!movePart(part, sourceId, stop, sequence)) return false;
    mPartBefore.emplace(sequence, part.data(), bytes);
    if (ahead) {
      mHeld->lastAhead.emplace(sequence, part.data(), bytes);
      const NtpTime due = packet_due(part.data(), bytes);
      if (!due.immediate() && (!mHeld->latestAhead || mHeld->latestAheadDue <= due)) {
        mHeld->latestAhead.emplace(sequence, part.data(), bytes);
        mHeld->latestAheadDue = due;
      }
    }
  }
  // What the peer sent after a cut bundle comes after all of it: a due part
  // that waits for room would let a short command by.
  if (parts.size() > 1 && !mPartBefore->performed()) return false;
  mPartBefore.reset();
  mCutOf = nullptr;
  mCutLength = 0;
  return true;
}

bool PeerIntake::aheadPerformed(Held& held) {
  if (held.lastAhead && held.lastAhead->performed()) held.lastAhead.reset();
  if (held.latestAhead && held.latestAhead->performed()) held.latestAhead.reset();
  return !held.lastAhead && !held.latestAhead;
}

bool PeerIntake::advanceHeld(uint32_t sourceId, const std::atomic<bool>* stop) {
  Held& held = *mHeld;
  if (held.next == 0) {
    if (!aheadPerformed(held)) return false;
    const bool cancelled = bundles_flushed_since(held.place);
    if (!cancelled && !intake_due_within(held.due, kHeldBundleLead)) return false;
    if (cancelled) held.next = held.parts.parts().size();
  }
  const auto& parts = held.parts.parts();
  for (; held.next < parts.size(); ++held.next) {
    if (held.before && !held.before->performed()) return false;
    const std::span<const uint8_t> part = parts[held.next];
    uint32_t sequence = 0;
    if (!movePart(part, sourceId, stop, sequence)) return false;
    held.before.emplace(sequence, part.data(), static_cast<uint32_t>(part.size()));
  }
  if (held.before && !held.before->performed()) return false;
  mHeld.reset();
  mHolding.store(false, std::memory_order_release);
  return true;
}

void PeerIntake::moveHeld(const std::atomic<bool>* stop) {
  if (mHeld) (void)advanceHeld(kShmClientId, stop);
}

void PeerIntake::countLostReplies() {
  const uint64_t lost = engine_out_ring_room().repliesLostOf(kShmClientId);
  if (lost == mLostSeen) return;
  peer_plane_header(mPlane)->replyRefused.fetch_add(static_cast<uint32_t>(lost - mLostSeen), std::memory_order_relaxed);
  mLostSeen = lost;
}

}  // namespace orvane
