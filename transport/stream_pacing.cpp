#include "transport/stream_pacing.h"

#include <algorithm>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/answer_room.h"

namespace orvane {

StreamPacing::StreamPacing(StreamPacingProbes probes, StreamPacingLimits limits)
    : mProbes(std::move(probes)), mLimits(limits) {}

StreamPacing::Outstanding& StreamPacing::outstandingOf(uint32_t clientId) {
  const std::lock_guard lock(mMutex);
  return mClients[clientId];
}

void StreamPacing::settle(Outstanding& outstanding) const {
  while (!outstanding.packets.empty() && mProbes.taken(outstanding.packets.front().first)) {
    outstanding.answerBytes -= outstanding.packets.front().second;
    outstanding.packets.pop_front();
  }
}

bool StreamPacing::holds() const { return mProbes.dueWithin && mProbes.place && mProbes.flushedSince; }

bool StreamPacing::deliver(uint32_t clientId, const uint8_t* packet, uint32_t length, const Offer& offer) {
  // One reader thread delivers one packet at a time.
  thread_local AnswerParts parts;
  parts.cut(packet, length);
  Outstanding& outstanding = outstandingOf(clientId);
  const NtpTime due = packet_due(packet, length);
  if (outstanding.held) {
    Held& held = *outstanding.held;
    // What would be performed before the bundle anyway goes ahead of it
    // while none of it has gone.
    if (parts.parts().size() == 1 && due < held.due && !mProbes.dueWithin(held.due, kHoldLead)) {
      uint32_t sequence = 0;
      if (!offerWhole(clientId, parts.parts().front(), offer, &sequence)) return false;
      held.lastAhead.emplace(sequence, packet, length);
      if (!due.immediate() && (!held.latestAhead || held.latestAheadDue <= due)) {
        held.latestAhead.emplace(sequence, packet, length);
        held.latestAheadDue = due;
      }
      return true;
    }
    if (!release(clientId, outstanding, offer)) return false;
  }
  if (parts.parts().size() > 1 && !due.immediate() && holds() && !mProbes.dueWithin(due, kHoldLead)) {
    auto held = std::make_unique<Held>();
    held->due = due;
    held->place = mProbes.place();
    std::swap(held->parts, parts);
    outstanding.held = std::move(held);
    return true;
  }
  return offerParts(clientId, parts, offer);
}

bool StreamPacing::idle(uint32_t clientId, const Offer& offer) {
  if (!holds()) return true;
  Outstanding* outstanding = nullptr;
  {
    const std::lock_guard lock(mMutex);
    const auto it = mClients.find(clientId);
    if (it == mClients.end() || !it->second.held) return true;
    outstanding = &it->second;
  }
  Held& held = *outstanding->held;
  if (aheadPerformed(held) && mProbes.flushedSince(held.place)) {
    outstanding->held.reset();
    return true;
  }
  if (!mProbes.dueWithin(held.due, kHoldLead)) return true;
  return release(clientId, *outstanding, offer);
}

bool StreamPacing::aheadPerformed(Held& held) {
  if (held.lastAhead && mProbes.performed(*held.lastAhead)) held.lastAhead.reset();
  if (held.latestAhead && mProbes.performed(*held.latestAhead)) held.latestAhead.reset();
  return !held.lastAhead && !held.latestAhead;
}

bool StreamPacing::release(uint32_t clientId, Outstanding& outstanding, const Offer& offer) {
  Held& held = *outstanding.held;
  // A flush among what went ahead must have been performed before it is
  // looked for; one that cancelled the bundle lets what waits for it go at
  // once.
  while (true) {
    if (!mProbes.taking()) return false;
    if (aheadPerformed(held)) {
      if (mProbes.flushedSince(held.place)) {
        outstanding.held.reset();
        return true;
      }
      if (mProbes.dueWithin(held.due, kHoldLead)) break;
    }
    std::this_thread::sleep_for(std::max<std::chrono::microseconds>(mLimits.poll, std::chrono::milliseconds(5)));
  }
  const std::unique_ptr<Held> going = std::move(outstanding.held);
  return offerParts(clientId, going->parts, offer);
}

bool StreamPacing::offerWhole(uint32_t clientId, std::span<const uint8_t> part, const Offer& offer,
                              uint32_t* sequence) {
  const auto bytes = static_cast<uint32_t>(part.size());
  const uint64_t answer = OutRingRoom::boundOfOffered(part.data(), bytes);
  if (!admit(clientId, answer)) return false;
  if (!offer(part.data(), bytes, sequence)) return false;
  offered(clientId, *sequence, answer);
  return true;
}

bool StreamPacing::offerParts(uint32_t clientId, const AnswerParts& parts, const Offer& offer) {
  std::optional<InRecordWatch> before;
  for (const std::span<const uint8_t> part : parts.parts()) {
    if (before && !performed(*before)) return false;
    uint32_t sequence = 0;
    if (!offerWhole(clientId, part, offer, &sequence)) return false;
    before.emplace(sequence, part.data(), static_cast<uint32_t>(part.size()));
  }
  // What the client sent after a cut bundle comes after all of it: a due
  // part that waits for room would let a short command by.
  return parts.parts().size() == 1 || performed(*before);
}

bool StreamPacing::performed(InRecordWatch& watch) {
  while (true) {
    if (!mProbes.taking()) return false;
    if (mProbes.performed(watch)) return true;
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
  size_t dropped = 0;
  {
    const std::lock_guard lock(mMutex);
    const auto it = mClients.find(clientId);
    if (it == mClients.end()) return;
    if (it->second.held) dropped = it->second.held->parts.parts().size();
    mClients.erase(it);
  }
  if (dropped > 0 && mProbes.dropped) mProbes.dropped(clientId, dropped);
}

}  // namespace orvane
