#include "engine/runtime/block_clock.h"

#include "clock/super_clock.h"
#include "clock/time_bases.h"
#include "engine/services/engine_runtime_state.h"
#include "platform/system_time.h"

namespace orvane {

namespace {

bool usableRate(double rate) { return rate > 0.0 && rate < 1e9; }

}  // namespace

void BlockClock::reanchor(double position, double rate) {
  if (mClock != nullptr) {
    mClock->reanchor(position, rate);
    return;
  }
  if (!usableRate(rate)) return;
  mBase = ntpSecondsFromSystemTime(systemTime100ns()) - position / rate;
}

double BlockClock::advance(double position, double rate) {
  if (mClock != nullptr) return mClock->advanceAudioTimebase(position, rate);
  if (mBase == 0.0) reanchor(position, rate);
  return usableRate(rate) ? mBase + position / rate : mBase;
}

void BlockClock::publish(double position, double rate, double blockNtp, uint32_t latencySamples) {
  if (mClock != nullptr) mClock->publishAudioClock(position, rate, blockNtp, latencySamples);
}

void BlockClock::setSamplePosition(double position) {
  if (mClock != nullptr) mClock->setSamplePosition(position);
}

void BlockClock::exportMetrics(double ntp, double quantum) {
  if (mClock == nullptr) return;
  // The metrics block is 52 little-endian words; the clock writes its words
  // by offset.
  auto* words = reinterpret_cast<uint32_t*>(engine_metrics());
  if (words == nullptr) return;
  mClock->exportLinkStatus(words, quantum);
  mClock->exportBeatMetrics(words, ntp, quantum);
}

}  // namespace orvane
