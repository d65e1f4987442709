/*
 * Follows the tempo and beat of MIDI clocks, one slot per port, beside the Link timeline, which is
 * id 0 and is answered by the owner clock. Ticks feed a window of intervals whose mean gives the
 * tempo, and beats are extrapolated from the last tick. One mutex guards the slots, the current id
 * and the callback; the owner is asked before it is taken, and the callback runs after it is
 * released. Slots go stale only in sweepStale, and a tick, a tempo or a new request for the port
 * revives them.
 */
#include "clock/clock_timelines.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "clock/super_clock.h"
#include "clock/time_bases.h"
#include "platform/float_to_int.h"

namespace orvane {

namespace {

constexpr double kTicksPerBeat = 24.0;
constexpr double kMinMeasuredInterval = 6250.0;    // 400 BPM
constexpr double kMaxMeasuredInterval = 250000.0;  // 10 BPM
constexpr int32_t kUnmeasuredWindow = 10;

double slotTempo(const ClockTimeline& slot) { return 6e7 / (slot.meanInterval * kTicksPerBeat); }

// With beatBase 4, 12 ticks and a mean of 20000 us (125 BPM), a time 240000 us after the last tick
// gives 4 + 0.5 + 0.5 = beat 5.
double slotBeatAt(const ClockTimeline& slot, double linkMicros) {
  return slot.beatBase + static_cast<double>(slot.ticks) / kTicksPerBeat +
         (linkMicros - slot.lastTick) / (slot.meanInterval * kTicksPerBeat);
}

// Leaves meanInterval alone, so the old tempo keeps carrying the beat until the next interval is
// added.
void emptyWindow(ClockTimeline& slot) {
  slot.count = 0;
  slot.next = 0;
  slot.sum = 0.0;
  slot.sumSquares = 0.0;
}

void addInterval(ClockTimeline& slot, double interval) {
  // In a full window next points at the oldest interval, whose share leaves both sums before it is
  // overwritten.
  if (slot.count == ClockTimeline::kWindow) {
    const double old = slot.intervals[static_cast<size_t>(slot.next)];
    slot.sum -= old;
    slot.sumSquares -= old * old;
  } else {
    slot.count += 1;
  }
  slot.intervals[static_cast<size_t>(slot.next)] = interval;
  slot.sum += interval;
  slot.sumSquares += interval * interval;
  slot.next = (slot.next + 1) % ClockTimeline::kWindow;
  slot.meanInterval = slot.sum / slot.count;
}

// One measured interval: the first ten are taken as they come; after that an
// interval far from the window's mean is an outlier, and three outliers in a
// row on one side mean the tempo really changed.
void measureInterval(ClockTimeline& slot, double dt) {
  if (slot.count < kUnmeasuredWindow) {
    addInterval(slot, dt);
    slot.outlierRun = 0;
    return;
  }
  const double mean = slot.sum / slot.count;
  // Rounding in the running sums can push the variance slightly below zero, which the square root
  // must not see.
  const double deviation = std::sqrt(std::max(0.0, slot.sumSquares / slot.count - mean * mean));
  // The floor of 0.5% of the mean keeps a very steady clock from rejecting tiny changes: at a mean
  // of 20000 us with no spread the limit is 300 us, so 20250 is accepted and 20400 is an outlier.
  if (std::fabs(dt - mean) > 3.0 * std::max(0.005 * mean, deviation)) {
    const int32_t side = dt > mean ? 1 : -1;
    if (side == slot.outlierSide) {
      slot.outlierRun += 1;
      if (slot.outlierRun > 2) {
        // The new window starts from the third outlier alone; the two before it were never added.
        // The count is now 1, so the next nine intervals are taken unchecked.
        emptyWindow(slot);
        addInterval(slot, dt);
        slot.outlierRun = 0;
      }
    } else {
      slot.outlierSide = side;
      slot.outlierRun = 1;
    }
    return;
  }
  addInterval(slot, dt);
  slot.outlierRun = 0;
}

// Start and song position restart the beat count at the next tick.
void resetBeatCount(ClockTimeline& slot, double beatBase, int64_t now) {
  slot.beatBase = beatBase;
  slot.ticks = 0;
  // State 0 makes the next tick set the time without being counted, so beatBase falls exactly on
  // that tick.
  slot.tickState = 0;
  slot.outlierRun = 0;
  emptyWindow(slot);
  slot.anchored = false;
  slot.lastTick = static_cast<double>(now);
  slot.positionKnown = true;
}

constexpr const char kMidiPrefix[] = "midi:";
constexpr size_t kMidiPrefixLength = sizeof(kMidiPrefix) - 1;

}  // namespace

ClockTimelines::ClockTimelines(SuperClock& owner) : mOwner(owner) {}

// The caller holds mMutex, and the pointer is good only while it does. Stale slots are returned
// too, so that a tick can revive them.
ClockTimeline* ClockTimelines::liveSlot(int32_t id) {
  if (id < 1 || id > kMaxMidiTimelines) return nullptr;
  ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
  return slot.inUse ? &slot : nullptr;
}

// The readers divide by or scale with meanInterval, hence the check that it is positive. A stale
// slot still qualifies and goes on extrapolating at its last tempo.
const ClockTimeline* ClockTimelines::validSlot(int32_t id) const {
  if (id < 1 || id > kMaxMidiTimelines) return nullptr;
  const ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
  return slot.inUse && slot.meanInterval > 0.0 ? &slot : nullptr;
}

// The lowest id that is not stale wins, otherwise the lowest in use, otherwise -1. With 1 stale
// and 2 and 3 live the result is 2; with all three stale it is 1.
void ClockTimelines::recomputeCurrent() {
  int32_t firstInUse = -1;
  for (int32_t id = 1; id <= kMaxMidiTimelines; ++id) {
    const ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
    if (!slot.inUse) continue;
    if (!slot.stale) {
      mCurrentMidi = id;
      return;
    }
    if (firstInUse < 0) firstInUse = id;
  }
  mCurrentMidi = firstInUse;
}

// The callback is copied under the lock and called without it, so it may call back into this
// class. Callers must not touch a slot afterwards, because the lock is gone.
void ClockTimelines::runChanged(std::unique_lock<std::mutex>& lock) {
  std::function<void()> callback = mChanged;
  lock.unlock();
  if (callback) callback();
}

// Stale slots match as well, which is how a returning port gets its old id back. The caller holds
// mMutex.
int32_t ClockTimelines::findLocked(const std::string& port) const {
  for (int32_t id = 1; id <= kMaxMidiTimelines; ++id) {
    const ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
    if (slot.inUse && slot.portName == port) return id;
  }
  return -1;
}

int32_t ClockTimelines::addMidiClockTimeline(const char* portName, const char* displayName) {
  if (portName == nullptr || portName[0] == '\0') return -1;
  const int64_t now = mOwner.linkNowMicros().count;
  const std::string port(portName);
  std::unique_lock<std::mutex> lock(mMutex);
  int32_t id = findLocked(port);
  if (id > 0) {
    ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
    if (!slot.stale) return id;
    // Revived: the beats counted so far, and those the last tempo implies
    // for the silence, become the base of the new count.
    slot.beatBase += static_cast<double>(slot.ticks) / kTicksPerBeat +
                     (static_cast<double>(now) - slot.lastTick) / (slot.meanInterval * kTicksPerBeat);
    // These ticks are now part of beatBase and would otherwise count twice.
    slot.ticks = 0;
    slot.tickState = 0;
    emptyWindow(slot);
    slot.anchored = false;
    slot.lastTick = static_cast<double>(now);
    slot.stale = false;
    slot.lastSeen = now;
  } else {
    for (int32_t candidate = 1; candidate <= kMaxMidiTimelines && id < 0; ++candidate) {
      if (!mSlots[static_cast<size_t>(candidate)].inUse) id = candidate;
    }
    // With no free slot, the one that has been stale longest gives way. Live slots are never
    // replaced, so a table full of them yields -1.
    if (id < 0) {
      for (int32_t candidate = 1; candidate <= kMaxMidiTimelines; ++candidate) {
        const ClockTimeline& slot = mSlots[static_cast<size_t>(candidate)];
        if (slot.stale && (id < 0 || slot.staleSince < mSlots[static_cast<size_t>(id)].staleSince)) {
          id = candidate;
        }
      }
    }
    if (id < 0) return -1;
    ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
    // The id now belongs to another port, and nothing of the old count or tempo may carry over.
    slot = ClockTimeline{};
    slot.inUse = true;
    slot.portName = port;
    slot.displayName = (displayName != nullptr && displayName[0] != '\0') ? std::string(displayName) : port;
    slot.lastTick = static_cast<double>(now);
    slot.lastSeen = now;
  }
  recomputeCurrent();
  runChanged(lock);
  return id;
}

void ClockTimelines::onMidiClockTick(int32_t id, uint64_t timestampMicros) {
  const int64_t now = mOwner.linkNowMicros().count;
  std::unique_lock<std::mutex> lock(mMutex);
  ClockTimeline* slot = liveSlot(id);
  if (slot == nullptr) return;
  if (!slot->anchored) {
    // Ties the sender's timestamps to Link time once, so later delivery jitter does not reach the
    // intervals. With now 5000000 and timestamp 1200000 the offset is 3800000, and a tick stamped
    // 1220000 lands at 5020000. The unsigned subtraction may wrap without harm.
    slot->linkOffset = static_cast<int64_t>(static_cast<uint64_t>(now) - timestampMicros);
    slot->anchored = true;
  }
  const double tickTime =
      static_cast<double>(static_cast<int64_t>(timestampMicros + static_cast<uint64_t>(slot->linkOffset)));
  // tickState is 0 before the first tick, 1 after it and 2 once the duplicate test may be applied.
  // The first tick has no predecessor, so it yields no interval.
  if (slot->tickState == 0) {
    slot->tickState = 1;
  } else {
    const double dt = tickTime - slot->lastTick;
    // A tick much closer than the usual interval is a duplicate: it still
    // counts toward the beat but says nothing about the tempo.
    if (!(slot->tickState == 2 && dt < 0.25 * slot->meanInterval)) {
      // Intervals outside 10 to 400 BPM leave the tempo alone, but their tick is still counted
      // below.
      if (dt >= kMinMeasuredInterval && dt <= kMaxMeasuredInterval) measureInterval(*slot, dt);
      slot->tickState = 2;
    }
    slot->ticks += 1;
  }
  slot->lastTick = tickTime;
  slot->lastSeen = now;
  bool changed = false;
  if (slot->stale) {
    slot->stale = false;
    recomputeCurrent();
    changed = true;
  }
  const double tempo = slotTempo(*slot);
  // Compared with the last reported tempo rather than the previous one, so slow drift is reported
  // once it adds up to 1 BPM: after a report at 120, 120.9 is silent and 121 is not.
  if (std::fabs(tempo - slot->reportedTempo) >= 1.0) {
    slot->reportedTempo = tempo;
    changed = true;
  }
  if (changed) runChanged(lock);
}

void ClockTimelines::setTransport(int32_t id, int32_t kind, double value) {
  const int64_t now = mOwner.linkNowMicros().count;
  std::lock_guard<std::mutex> lock(mMutex);
  ClockTimeline* slot = liveSlot(id);
  if (slot == nullptr) return;
  // Transport messages put off staleness but do not revive a slot that is already stale.
  slot->lastSeen = now;
  switch (kind) {
    case kTimelineStart:
      resetBeatCount(*slot, 0.0, now);
      slot->playing = true;
      slot->transportTime = now;
      break;
    // Continue keeps the beat count, where start returns it to 0.
    case kTimelineContinue:
      slot->playing = true;
      slot->transportTime = now;
      break;
    case kTimelineStop:
      slot->playing = false;
      slot->transportTime = now;
      break;
    // The value is taken as beats and becomes the new beatBase directly.
    case kTimelineSongPosition:
      // A position that is not a number keeps the count where it was.
      if (std::isfinite(value)) resetBeatCount(*slot, value, now);
      break;
    default: break;
  }
}

void ClockTimelines::setTempo(int32_t id, double bpm) {
  if (!std::isfinite(bpm)) return;
  // Keeps the division below finite and positive; 1 BPM gives an interval of 2500000 us.
  bpm = std::max(bpm, 1.0);
  const int64_t now = mOwner.linkNowMicros().count;
  std::unique_lock<std::mutex> lock(mMutex);
  ClockTimeline* slot = liveSlot(id);
  if (slot == nullptr) return;
  // Keep the beat at now where it is; only the rate from here on changes.
  slot->beatBase += (static_cast<double>(now) - slot->lastTick) / (slot->meanInterval * kTicksPerBeat);
  emptyWindow(*slot);
  // A single interval stands for the set tempo, 20000 us for 125 BPM. Ticks that follow are
  // averaged with it, so a running clock soon pulls the tempo to its own.
  addInterval(*slot, 6e7 / (bpm * kTicksPerBeat));
  slot->lastTick = static_cast<double>(now);
  slot->tickState = 2;
  slot->outlierRun = 0;
  slot->lastSeen = now;
  bool changed = false;
  if (slot->stale) {
    slot->stale = false;
    recomputeCurrent();
    changed = true;
  }
  if (std::fabs(bpm - slot->reportedTempo) >= 1.0) {
    slot->reportedTempo = bpm;
    changed = true;
  }
  if (changed) runChanged(lock);
}

// Turns a source name into an id: 0 for Link, the current MIDI timeline for "midi", and for
// "midi:" plus a port name that port's slot, which is created or revived if need be. Other names,
// or no slot, give -1.
int32_t ClockTimelines::acquire(const char* source) {
  if (source == nullptr || source[0] == '\0') return 0;
  if (std::strcmp(source, "link") == 0) return 0;
  if (std::strcmp(source, "midi") == 0) return currentMidi();
  if (std::strncmp(source, kMidiPrefix, kMidiPrefixLength) == 0) {
    const char* port = source + kMidiPrefixLength;
    return addMidiClockTimeline(port, port);
  }
  return -1;
}

// Accepts the same names as acquire but never creates or revives a slot.
int32_t ClockTimelines::find(const char* source) const {
  if (source == nullptr || source[0] == '\0') return 0;
  if (std::strcmp(source, "link") == 0) return 0;
  // currentMidi takes the mutex itself, so it must be called before the lock below.
  if (std::strcmp(source, "midi") == 0) return currentMidi();
  if (std::strncmp(source, kMidiPrefix, kMidiPrefixLength) == 0) {
    const char* port = source + kMidiPrefixLength;
    if (port[0] == '\0') return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    return findLocked(port);
  }
  return -1;
}

std::vector<TimelineInfo> ClockTimelines::list() const {
  std::vector<TimelineInfo> out;
  out.push_back(TimelineInfo{"link", "link", mOwner.tempo(), true, false, false});
  std::lock_guard<std::mutex> lock(mMutex);
  for (int32_t id = 1; id <= kMaxMidiTimelines; ++id) {
    const ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
    if (!slot.inUse) continue;
    out.push_back(TimelineInfo{std::string(kMidiPrefix) + slot.portName, slot.displayName, slotTempo(slot), !slot.stale,
                               slot.stale, id == mCurrentMidi});
  }
  return out;
}

void ClockTimelines::setChangedCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  mChanged = std::move(callback);
}

void ClockTimelines::sweepStale() {
  const int64_t now = mOwner.linkNowMicros().count;
  std::unique_lock<std::mutex> lock(mMutex);
  bool changed = false;
  for (int32_t id = 1; id <= kMaxMidiTimelines; ++id) {
    ClockTimeline& slot = mSlots[static_cast<size_t>(id)];
    if (!slot.inUse || slot.stale) continue;
    // In unsigned arithmetic so that no pair of times can overflow.
    const int64_t silence = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(slot.lastSeen));
    // Another thread may have set lastSeen after now was read; the silence is then negative and
    // the slot stays live.
    if (silence > kStaleAfterMicros) {
      slot.stale = true;
      slot.staleSince = now;
      changed = true;
    }
  }
  // One callback covers the whole sweep, however many slots went stale.
  if (!changed) return;
  recomputeCurrent();
  runChanged(lock);
}

int32_t ClockTimelines::currentMidi() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCurrentMidi;
}

double ClockTimelines::beatAtTime(int32_t id, int64_t linkMicros, double quantum) const {
  if (id == 0) return mOwner.beatAtTime(LinkMicros{linkMicros}, quantum);
  std::lock_guard<std::mutex> lock(mMutex);
  const ClockTimeline* slot = validSlot(id);
  // An unusable id runs at one beat per second, so 2500000 us is beat 2.5. timeAtBeat and tempo
  // use the same 60 BPM fallback, which keeps the three consistent.
  if (slot == nullptr) return static_cast<double>(linkMicros) / 1e6;
  return slotBeatAt(*slot, static_cast<double>(linkMicros));
}

double ClockTimelines::phaseAtTime(int32_t id, int64_t linkMicros, double quantum) const {
  // beatAtTime does its own locking, so none is taken here.
  return wrapPhase(beatAtTime(id, linkMicros, quantum), quantum);
}

int64_t ClockTimelines::timeAtBeat(int32_t id, double beat, double quantum) const {
  if (id == 0) return mOwner.linkTimeAtBeat(beat, quantum).count;
  std::lock_guard<std::mutex> lock(mMutex);
  const ClockTimeline* slot = validSlot(id);
  if (slot == nullptr) return truncToInt64(beat * 1e6);
  // The inverse of slotBeatAt: with 4.5 beats counted and a mean of 20000 us, beat 5 lies 0.5 * 24
  // * 20000 = 240000 us after the last tick.
  const double counted = static_cast<double>(slot->ticks) / kTicksPerBeat + slot->beatBase;
  return truncToInt64((beat - counted) * kTicksPerBeat * slot->meanInterval + slot->lastTick);
}

double ClockTimelines::tempo(int32_t id) const {
  if (id == 0) return mOwner.tempo();
  std::lock_guard<std::mutex> lock(mMutex);
  const ClockTimeline* slot = validSlot(id);
  return slot == nullptr ? 60.0 : slotTempo(*slot);
}

bool ClockTimelines::isPlaying(int32_t id) const {
  if (id == 0) return mOwner.isPlaying();
  std::lock_guard<std::mutex> lock(mMutex);
  const ClockTimeline* slot = validSlot(id);
  return slot != nullptr && slot->playing;
}

// Ticks alone give a tempo but not which beat is sounding; a start or a song position settles that
// through resetBeatCount.
bool ClockTimelines::positionKnown(int32_t id) const {
  if (id == 0) return true;
  std::lock_guard<std::mutex> lock(mMutex);
  const ClockTimeline* slot = validSlot(id);
  return slot != nullptr && slot->positionKnown;
}

int64_t ClockTimelines::transportTime(int32_t id) const {
  if (id == 0) return mOwner.linkTransportTime().count;
  std::lock_guard<std::mutex> lock(mMutex);
  const ClockTimeline* slot = validSlot(id);
  return slot == nullptr ? 0 : slot->transportTime;
}

}  // namespace orvane
