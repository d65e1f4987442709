#include "midi/midi_clock_generator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>

#include "clock/super_clock.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/services/ring_log.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {

MidiClockGenerator::MidiClockGenerator(size_t capacity) : mCapacity(capacity) { mEntries.reserve(capacity); }

MidiClockGenerator& MidiClockGenerator::instance() {
  static MidiClockGenerator generator;
  return generator;
}

MidiClockGenerator::QueueResult MidiClockGenerator::queueBeat(const SuperClock& clock, const std::string& port,
                                                              double seconds) {
  return queueBeat(clock.audioTimebaseNow(), port, seconds);
}

MidiClockGenerator::QueueResult MidiClockGenerator::queueBeat(double now, const std::string& port, double seconds) {
  // NaN ticks would never fall due and would sit in the list for good.
  if (!std::isfinite(seconds) || !std::isfinite(now)) return QueueResult::BadDuration;
  const osc_codec::OscArg args[] = {osc_codec::OscArg::string(port)};
  const std::vector<uint8_t> tick = osc_codec::osc_encode_message("/midi/clock/tick", args);
  if (tick.size() > kTickBytes) return QueueResult::PortTooLong;
  Entry entry;
  entry.length = static_cast<uint32_t>(tick.size());
  std::memcpy(entry.bytes.data(), tick.data(), tick.size());

  // A tick the scheduler cannot hold would be clamped to the end of the NTP
  // era and sit in the list until then, keeping the room of live beats.
  const double last = static_cast<double>(kTicksPerBeat - 1) * seconds / 24.0 + now;
  if (!(last <= kScheduleLastSecond)) {
    if (!mRefusalLogged.exchange(true))
      ring_log("MIDI clock: a beat of %g ms ends past the last time the scheduler can hold; refused\n",
               seconds * 1000.0);
    return QueueResult::TooFarAhead;
  }

  std::lock_guard<std::mutex> lock(mMutex);
  takeClearRequest();
  if (mEntries.size() + kTicksPerBeat > mCapacity) {
    // Within the reserved capacity: erasing moves entries, never allocates.
    const size_t excess = std::min(mEntries.size(), mEntries.size() + kTicksPerBeat - mCapacity);
    mEntries.erase(mEntries.begin(), mEntries.begin() + static_cast<std::ptrdiff_t>(excess));
    mDroppedBeats.fetch_add(1);
  }
  for (size_t i = 0; i < kTicksPerBeat && mEntries.size() < mCapacity; ++i) {
    entry.time = static_cast<double>(i) * seconds / 24.0 + now;
    mEntries.push_back(entry);  // within the reserved capacity
  }
  return QueueResult::Queued;
}

void MidiClockGenerator::requestClear(std::optional<double> sentSeconds) {
  // A time that is no number tells nothing: every tick goes, as before any
  // time was known.
  const double after =
      sentSeconds && !std::isnan(*sentSeconds) ? *sentSeconds : -std::numeric_limits<double>::infinity();
  double held = mClearAfter.load(std::memory_order_relaxed);
  while (after < held && !mClearAfter.compare_exchange_weak(held, after, std::memory_order_acq_rel)) {}
}

void MidiClockGenerator::takeClearRequest() {
  const double after = mClearAfter.exchange(kNoClear, std::memory_order_acq_rel);
  if (after == kNoClear) return;
  // In place, in order: no allocation, no free.
  size_t kept = 0;
  for (size_t i = 0; i < mEntries.size(); ++i) {
    if (mEntries[i].time > after) continue;
    if (kept != i) mEntries[kept] = mEntries[i];
    ++kept;
  }
  mEntries.resize(kept);
}

void MidiClockGenerator::onScheduleFlush(uint32_t tag, std::optional<NtpTime> sent) {
  if (tag == kScheduleTagMidiClock) instance().requestClear(sent ? std::optional(sent->seconds()) : std::nullopt);
}

void MidiClockGenerator::flushDue(double blockSeconds) {
  std::unique_lock<std::mutex> lock(mMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  takeClearRequest();
  const double horizon = blockSeconds + kHorizonSeconds;
  size_t kept = 0;
  for (size_t i = 0; i < mEntries.size(); ++i) {
    const Entry& e = mEntries[i];
    if (horizon >= e.time) {
      (void)schedule_seconds(e.time, kScheduleTagMidiClock, 0, e.bytes.data(), e.length);
    } else {
      if (kept != i) mEntries[kept] = e;
      ++kept;
    }
  }
  mEntries.resize(kept);  // shrinking: no allocation, no free
}

void MidiClockGenerator::clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mClearAfter.store(kNoClear, std::memory_order_relaxed);
  mEntries.clear();
}

size_t MidiClockGenerator::pending() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEntries.size();
}

}  // namespace orvane
