/*
 * Keeps messages for output ports that are still expected to open and sends them when they do.
 * expect starts a wait and done or cancel ends it; meanwhile hold stores messages and opened
 * passes them on. mBytes must follow every change of mHeld, since it enforces the memory limit.
 * Refused messages are only counted, and the count goes back to the caller.
 */
#include "midi/src/awaited_outputs.h"

#include <algorithm>

#include "platform/midi_ports.h"

namespace orvane::midi {

uint64_t AwaitedOutputs::expect(const std::string& port) {
  // A repeated expect replaces the ticket, so a late done from the earlier attempt no longer
  // matches and leaves the newer wait alone.
  mAwaited[port] = ++mTickets;
  return mTickets;
}

uint64_t AwaitedOutputs::done(const std::string& port, uint64_t ticket) {
  const auto it = mAwaited.find(port);
  if (it == mAwaited.end() || it->second != ticket) return 0;
  mAwaited.erase(it);
  return settle();
}

uint64_t AwaitedOutputs::cancel(const std::string& port) {
  if (mAwaited.erase(port) == 0) return 0;
  return settle();
}

bool AwaitedOutputs::awaited(const std::string& port) const {
  // A "*" message waits while anything is awaited; a named port waits for itself or for a "*"
  // wait.
  if (port == "*") return !mAwaited.empty();
  return mAwaited.count(port) != 0 || mAwaited.count("*") != 0;
}

bool AwaitedOutputs::hold(const std::string& port, const std::vector<uint8_t>& bytes,
                          const std::vector<std::string>& openNow, Clock::time_point now, uint64_t& refused) {
  if (!awaited(port)) return false;
  // Ports already open are noted as reached, so opened skips them: with a and b open, only a later
  // c gets the message.
  const size_t reached = port == "*" ? openNow.size() : 0;
  const size_t cost = sizeof(Held) + port.size() + bytes.size() + reached * sizeof(std::string);
  if (mBytes + cost > kHeldBytes) {
    ++refused;
    // Still true: the message was dealt with here, though dropped for lack of room.
    return true;
  }
  mHeld.push_back({port, bytes, now, port == "*" ? openNow : std::vector<std::string>{}, cost});
  mBytes += cost;
  return true;
}

uint64_t AwaitedOutputs::opened(const std::string& id, Clock::time_point now,
                                const std::function<void(const std::vector<uint8_t>&)>& send) {
  // Expiring first keeps a port that opens late from receiving messages past their time.
  const uint64_t refused = expire(now);
  for (auto it = mHeld.begin(); it != mHeld.end();) {
    if (it->port == id) {
      send(it->bytes);
      mBytes -= it->cost;
      it = mHeld.erase(it);
      continue;
    }
    // A "*" message stays held after sending, since further ports may open.
    if (it->port == "*" && std::find(it->reached.begin(), it->reached.end(), id) == it->reached.end()) {
      send(it->bytes);
      it->reached.push_back(id);
    }
    ++it;
  }
  return refused;
}

uint64_t AwaitedOutputs::expire(Clock::time_point now) {
  uint64_t refused = 0;
  // Oldest first: what waited longest is at the front.
  while (!mHeld.empty() && now - mHeld.front().since >= platform::kMidiSendBound) {
    mBytes -= mHeld.front().cost;
    mHeld.pop_front();
    ++refused;
  }
  return refused;
}

uint64_t AwaitedOutputs::settle() {
  uint64_t refused = 0;
  for (auto it = mHeld.begin(); it != mHeld.end();) {
    if (awaited(it->port)) {
      ++it;
      continue;
    }
    if (it->port != "*") ++refused;
    mBytes -= it->cost;
    it = mHeld.erase(it);
  }
  return refused;
}

uint64_t AwaitedOutputs::clear() {
  const auto refused =
      static_cast<uint64_t>(std::count_if(mHeld.begin(), mHeld.end(), [](const Held& h) { return h.port != "*"; }));
  mHeld.clear();
  mBytes = 0;
  mAwaited.clear();
  return refused;
}

}  // namespace orvane::midi
