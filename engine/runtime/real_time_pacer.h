// Pacing a renderer to real time on the performance counter, for a renderer
// nothing else paces: the headless driver, which has no device, and the
// device callback of a device that calls back far faster than its rate (a
// device that does not pace itself, such as ALSA's "null" PCM, would
// otherwise have the audio thread render thousands of times real time on a
// real-time core).
//
//   RealTimePacer pacer;
//   pacer.restart();                          // the next frames start now
//   render(block);
//   pacer.waitAfter(block, rate, &stop);      // until those frames' time has passed
//
// A renderer held up by more than kMaxBehindPeriods of its periods carries
// on from the present instead of rendering the missed ones in a burst. Every
// wait ends at its deadline or once cancel is true (looked at every
// kTimerCancelCheckNanos), and is never longer than the frames last.
//
// One thread uses a pacer (the renderer's).
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

class RealTimePacer {
 public:
  // Periods a renderer may fall behind before it gives the missed ones up.
  static constexpr int32_t kMaxBehindPeriods = 8;

  // The frames rendered next are timed from now.
  void restart();
  // The renderer has rendered `frames` at `rate` frames a second: waits
  // until they have lasted since the last restart (with the frames before
  // them). False when cancel ended the wait. A rate below 1 or no frames
  // wait for nothing; a pacer never restarted starts now.
  bool waitAfter(int32_t frames, double rate, const std::atomic<bool>* cancel = nullptr);

 private:
  // In performance counter ticks; the end of the frames waited for last.
  double mDeadline = 0.0;
  bool mStarted = false;
};

}  // namespace orvane
