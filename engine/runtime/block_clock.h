// The clock as the block renderers (the device callback and the headless
// driver) use it: the audio timebase that gives each engine block its NTP
// time, the published audio clock, the clock's metrics words, and the three
// Link Audio steps of every engine block (inputs rendered into the World's
// buses before it runs; the main output and the user sinks published after).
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

  // ---- Link Audio ----
  // Beats per bar of the Link Audio blocks.
  static constexpr double kLinkAudioQuantum = 4.0;
  // Link microseconds of the block at `position`: the device's time of the
  // buffer when it gives one (nanoseconds), else the clock's estimate from
  // the sample position. 0 (the clock then takes the present) without a
  // clock or for a time before Link's epoch.
  uint64_t hostMicros(double position, double rate, const uint64_t* deviceHostTimeNs);
  // Link time now; 0 without a clock or when negative.
  uint64_t linkNowMicros() const;
  // Before the World runs a block: every Link Audio input into its pair of
  // the World's buses, marked as written in the coming block.
  void renderLinkAudioInputs(double rate, uint64_t hostMicros);
  // After the World ran a block: the first `outputs` (at most two) channels
  // of the output copy as the main output, and the user sinks from the
  // World's buses.
  void publishLinkAudio(int32_t outputs, double rate, uint64_t hostMicros);

 private:
  SuperClock* mClock = nullptr;
  // Without a clock: NTP seconds of sample position 0; 0 until anchored.
  double mBase = 0.0;
};

}  // namespace orvane
