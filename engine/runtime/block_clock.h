// The clock as the block renderers (the device callback and the headless
// driver) use it: the audio timebase that gives each engine block its NTP
// time, the published audio clock and the clock's metrics words.
//
// The host attaches its SuperClock before the audio source starts. Without
// one the renderers still run: block times then follow the wall clock from
// the last re-anchor at the sample rate, and nothing is published.
//
// Audio thread only, except attach (while no block runs).
#pragma once

#include <cstdint>

namespace orvane {

class SuperClock;

class BlockClock {
 public:
  void attach(SuperClock* clock) { mClock = clock; }
  SuperClock* clock() const { return mClock; }

  // Sample position `position` is now.
  void reanchor(double position, double rate);
  // NTP seconds of the block that starts at `position`.
  double advance(double position, double rate);
  // Publishes the audio clock (position, rate, block time, output latency).
  void publish(double position, double rate, double blockNtp, uint32_t latencySamples);
  void setSamplePosition(double position);
  // Link status and beat words of the engine metrics, for the block at ntp.
  void exportMetrics(double ntp, double quantum);

 private:
  SuperClock* mClock = nullptr;
  // Without a clock: NTP seconds of sample position 0; 0 until anchored.
  double mBase = 0.0;
};

}  // namespace orvane
