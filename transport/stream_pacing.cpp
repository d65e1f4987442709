#include "transport/stream_pacing.h"

#include <thread>
#include <utility>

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
