// The watchdog thread: every tick it publishes the gateway's drain times and
// asks for audio recovery when there is no device, when the device stops
// delivering blocks, or when it delivers them at a rate the clock cannot
// follow; a stalled headless driver it restarts itself. A device that races
// far ahead of its rate is not swapped at all: no opening cures a device that
// does not pace itself, so from the first window that finds it racing the
// device callback paces the engine's blocks to real time, at that opening and
// every later one (a JACK device, which races only while its server
// freewheels, at that opening alone).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "clock/super_clock.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/watchdog_detectors.h"
#include "engine/runtime/engine_runtime_metrics.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/ring_reader.h"
#include "engine/runtime/unpaced_devices.h"
#include "engine/services/ring_log.h"

namespace orvane {
namespace {

// A device that delivers this many times its rate or more does not pace its
// callbacks at all (ALSA's "null" PCM calls back thousands of times real
// time): no clock of a sound card is that far off.
constexpr double kRacingRatio = 4.0;

// Without a device the watchdog tries to open one every few seconds (the
// recovery's cooldown): the first try of an outage is said in full, the
// rest once a minute, so that a server left without a device does not
// fill its log.
constexpr int64_t kRetryLineIntervalMs = 60'000;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void DeviceSession::watchdogLoop() {
  const WatchdogTiming timing = watchdogTiming(mHost.options());
  StallDetector stall(timing.stallMs);
  RateSkewDetector skew(timing.rateSkewWindowMs, timing.rateSkewGapLimitMs, mHost.options().rateSkewTolerance,
                        timing.rateSkewCount);
  bool skewWarned = false;
  // Tries to open a device since none was found, and those already said.
  uint32_t retries = 0;
  uint32_t retriesSaid = 0;
  int64_t retryLineMs = 0;

  while (true) {
    // One sleep per tick; a stop ends it at once. A signal left over from
    // an earlier stop only ends one sleep early.
    const auto tickEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.tickMs);
    while (!mWatchdogStop.load() && mWatchdogWake.waitUntil(tickEnd)) {}
    if (mWatchdogStop.load()) return;

    set_watchdog_metrics(mHost.gateway().maxDrainMicros(), mHost.gateway().maxDrainMicrosLast60s(),
                         mHost.gateway().currentDrainMicros());
    mHost.flushDropLines();

    const bool initialised = mHost.initialised();
    const AudioSourceKind kind = mHost.audioSourceKind();
    const bool recovering = mRecoveryInProgress.load();
    const bool swapping = mSwapInProgress.load() != 0;

    if (initialised && kind == AudioSourceKind::None && !mHost.isHeadless() && !mHost.options().manualPump &&
        !recovering) {
      if (!swapping && requestAudioRecovery(nullptr, retries > 0, true)) {
        mWatchdogRecoveries.fetch_add(1);
        const int64_t now = steadyMs();
        if (retries++ == 0) {
          ring_log("[watchdog] no audio device \u2014 attempting to open one");
          retriesSaid = 1;
          retryLineMs = now;
        } else if (now - retryLineMs >= kRetryLineIntervalMs) {
          ring_log("[watchdog] still no audio device: %u more attempts to open one in the last %lld s, still trying",
                   retries - retriesSaid, static_cast<long long>((now - retryLineMs) / 1000));
          retriesSaid = retries;
          retryLineMs = now;
        }
      }
      continue;
    }
    if (kind != AudioSourceKind::None) retries = 0;
    if (!initialised || kind == AudioSourceKind::None || recovering || swapping) continue;

    const int64_t now = steadyMs();
    const uint32_t count = mHost.processCount();
    stall.update(count, now);
    const StallDetector::State state = stall.check(now);

    if (kind == AudioSourceKind::RealCallback) {
      if (state == StallDetector::kStalled) {
        if (requestAudioRecovery(nullptr, false, true)) {
          mWatchdogRecoveries.fetch_add(1);
          ring_log("[watchdog] audio device stalled (processCount=%u) \u2014 recovering", count);
        }
      } else if (state == StallDetector::kHealthy && timing.rateSkewCheck && !mHost.audioCallback().isMuted()) {
        const int32_t rate = mHost.audioCallback().sampleRate();
        const uint64_t samples = mHost.clock().samplePosition();
        std::atomic_thread_fence(std::memory_order_acquire);  // the gaps counted before those samples
        skew.update(samples, static_cast<double>(rate) / 1000.0, now, mHost.audioCallback().gapCount(),
                    mHost.audioCallback().pauseCount());
        if (skew.consecutive() > 0 && skew.lastRatio() >= kRacingRatio) {
          // One window is verdict enough: until it is paced the device has
          // its audio thread take a real-time core, and a cold swap would
          // take the World down for nothing. The verdict holds for the
          // device, not for this opening (unpaced_devices.h): a switch back
          // to it, at any rate, is paced from its start. A JACK device's
          // holds for this opening only, and its line says so.
          const std::shared_ptr<const DeviceSnapshot> judged = snapshot();
          const DeviceIdentity device{judged->open.typeName, judged->open.name};
          mHost.audioCallback().paceToRealTime(device);
          ring_log(
              "[watchdog] rate skew: the device delivers %.2fx real-time \u2014 it does not pace its callbacks: the "
              "engine paces its blocks to real time on its own clock, %s",
              skew.lastRatio(),
              UnpacedDevices::keptForGood(device)
                  ? "now and whenever the device is opened again"
                  : "for as long as this opening lasts (a JACK server races only while it freewheels: the device's "
                    "next opening is judged afresh)");
          skew.reset();
          skewWarned = false;
        } else if (!skew.tripped()) {
          skewWarned = false;
        } else {
          if (!skewWarned) {
            ring_log(
                "[watchdog] rate skew detected: device delivering %.2fx real-time (nominal %d Hz) \u2014 clock cannot "
                "converge, will recover with a cold swap",
                skew.lastRatio(), rate);
            skewWarned = true;
          }
          if (requestAudioRecovery(nullptr, false, true)) {
            mWatchdogRecoveries.fetch_add(1);
            mRateSkewRecoveries.fetch_add(1);
            ring_log("[watchdog] rate skew: recovering with a cold swap (%.2fx real-time)", skew.lastRatio());
            skew.reset();
            skewWarned = false;
          }
        }
      }
    } else if (kind == AudioSourceKind::Headless && state == StallDetector::kStalled) {
      std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        std::this_thread::yield();
        continue;
      }
      if (mHost.audioSourceKind() == AudioSourceKind::Headless) {
        mWatchdogRecoveries.fetch_add(1);
        ring_log("[watchdog] headless driver stalled \u2014 restarting");
        mHost.stopAudioSource();
        mHost.startAudioSource();
      }
    }
  }
}

}  // namespace orvane
