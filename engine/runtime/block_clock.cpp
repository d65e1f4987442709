/*
 * Forwards timing and Link Audio calls to the attached SuperClock. Without one, reanchor and
 * advance work from a base time kept here, while the other calls do nothing or return 0. Block
 * size, buses and output copy are fetched from the engine on each call, and a null pointer or a
 * block size below 1 skips the work that needs it.
 */
#include "engine/runtime/block_clock.h"

#include <algorithm>

#include "clock/super_clock.h"
#include "clock/time_bases.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_world.h"
#include "engine/services/engine_runtime_state.h"
#include "platform/float_to_int.h"
#include "platform/system_time.h"

namespace orvane {

namespace {

// NaN fails both comparisons, so it is refused along with zero, negative and infinite rates. The
// upper bound also keeps the rounded rate within the int32_t that publishLinkAudio casts it to.
bool usableRate(double rate) { return rate > 0.0 && rate < 1e9; }

// The World's rate as Link Audio takes it: a whole number of frames per
// second, 0 for none.
uint32_t integerRate(double rate) { return usableRate(rate) ? static_cast<uint32_t>(truncToInt64(rate + 0.5)) : 0u; }

}  // namespace

void BlockClock::reanchor(double position, double rate) {
  if (mClock != nullptr) {
    mClock->reanchor(position, rate);
    return;
  }
  if (!usableRate(rate)) return;
  // Anchoring at position 48000 and rate 48000 puts the base one second before now, so
  // advance(96000, 48000) then gives now plus one second.
  mBase = ntpSecondsFromSystemTime(systemTime100ns()) - position / rate;
}

double BlockClock::advance(double position, double rate) {
  if (mClock != nullptr) return mClock->advanceAudioTimebase(position, rate);
  // Anchors itself on first use; if the rate is unusable the base stays 0, and 0 is returned.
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
  EngineMetrics* metrics = engine_metrics();
  if (metrics == nullptr) return;
  mClock->exportLinkStatus(metrics, quantum);
  mClock->exportBeatMetrics(metrics, ntp, quantum);
}

uint64_t BlockClock::hostMicros(double position, double rate, const uint64_t* deviceHostTimeNs) {
  if (mClock == nullptr) return 0;
  if (deviceHostTimeNs != nullptr) return *deviceHostTimeNs / 1000;
  const int64_t micros = mClock->hostTimeForSample(position, rate).count;
  // A negative count would wrap to a huge unsigned time.
  return micros > 0 ? static_cast<uint64_t>(micros) : 0;
}

uint64_t BlockClock::linkNowMicros() const {
  if (mClock == nullptr) return 0;
  const int64_t micros = mClock->linkNowMicros().count;
  return micros > 0 ? static_cast<uint64_t>(micros) : 0;
}

void BlockClock::renderLinkAudioInputs(double rate, uint64_t hostMicros) {
  float* buses = engine_audio_buses();
  if (mClock == nullptr || buses == nullptr) return;
  const int32_t block = engine_timing().blockSize;
  if (block < 1) return;
  mClock->renderLinkAudioInputs(buses, static_cast<uint32_t>(block), engine_audio_bus_count(), integerRate(rate),
                                hostMicros, &touch_audio_bus);
}

void BlockClock::publishLinkAudio(int32_t outputs, double rate, uint64_t hostMicros) {
  if (mClock == nullptr) return;
  const int32_t block = engine_timing().blockSize;
  const auto sampleRate = static_cast<int32_t>(integerRate(rate));
  if (block < 1) return;
  const auto frames = static_cast<uint64_t>(block);
  // Never more channels than the output copy holds.
  const uint64_t copied = engine_output_buffer_floats() / frames;
  const float* out = engine_output_buffer();
  if (out != nullptr && outputs >= 1 && copied >= 1) {
    // Channels lie one after another: with 512 frames and 1024 floats, copied is 2 and the right
    // channel starts at out + 512. With only 512 floats, right is null.
    const float* right = outputs >= 2 && copied >= 2 ? out + frames : nullptr;
    (void)mClock->publishMainOutput(out, right, frames, sampleRate, hostMicros, kLinkAudioQuantum);
  }
  if (const float* buses = engine_audio_buses()) {
    const uint32_t count = engine_audio_bus_count();
    // The clamp keeps the bus count from turning negative in the signed cast.
    mClock->publishSinks(buses, static_cast<uint32_t>(block),
                         static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX)), sampleRate, hostMicros,
                         kLinkAudioQuantum);
  }
}

}  // namespace orvane
