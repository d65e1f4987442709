#include "transport/stream_pacing.h"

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

bool StreamPacing::deliver(uint32_t clientId, const uint8_t* packet, uint32_t length, const Offer& offer) {
  // One reader thread delivers one packet at a time.
  thread_local AnswerParts parts;
  parts.cut(packet, length);
  std::optional<InRecordWatch> before;
  for (const std::span<const uint8_t> part : parts.parts()) {
    const auto bytes = static_cast<uint32_t>(part.size());
    if (before && !performed(*before)) return false;
    const uint64_t answer = OutRingRoom::boundOfOffered(part.data(), bytes);
    if (!admit(clientId, answer)) return false;
    uint32_t sequence = 0;
    if (!offer(part.data(), bytes, &sequence)) return false;
    offered(clientId, sequence, answer);
    before.emplace(sequence, part.data(), bytes);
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
  const std::lock_guard lock(mMutex);
  mClients.erase(clientId);
}

}  // namespace orvane
