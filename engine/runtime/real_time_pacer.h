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
// kTimerCancelCheckNanos), and is never longer than the frames last (with
// those of a probe's skipped wait just before them).
//
// A device callback that is paced may race only for a while (a JACK server
// freewheels through an export, then keeps time again), so a pacer made
// with Probing::On also tells whether it still holds anything back. A few
// times a second it skips one wait it would have made, without moving its
// schedule: a device that races calls back at once, before the skipped
// frames have lasted; one that keeps its own time calls back at its next
// period, whatever the phase between its periods and the pacer's schedule
// (which alone may have a self-timed device wait a little at every callback
// for ever). takeHolding() sums that up since the last take:
//
//   RealTimePacer pacer(RealTimePacer::Probing::On);
//   pacer.arrived();                          // at each callback's entry
//   ...render, waitAfter...
//   if (pacer.takeHolding().keptItsRate()) stopPacing();   // another thread, once a window
//
// One thread uses a pacer (the renderer's); takeHolding() may be called by
// any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

class RealTimePacer {
 public:
  // Periods a renderer may fall behind before it gives the missed ones up.
  static constexpr int32_t kMaxBehindPeriods = 8;
  // Probes a second of frames, at most.
  static constexpr int32_t kProbesPerSecond = 4;

  enum class Probing { Off, On };

  // What the pacing saw since the last take.
  struct Holding {
    uint32_t paced = 0;     // waits asked for (callbacks paced)
    uint32_t heldBack = 0;  // of them, those that had to wait
    uint32_t probes = 0;    // skipped waits whose next callback was seen
    uint32_t early = 0;     // of them, those called back before the skipped frames had lasted
    // Nothing held back for want of it: the renderer was paced, never came
    // back early from a skipped wait, and had either probes to show it or
    // never had to wait at all. Waits too few for a probe tell nothing.
    [[nodiscard]] bool keptItsRate() const { return paced > 0 && early == 0 && (probes > 0 || heldBack == 0); }
  };

  RealTimePacer() = default;
  explicit RealTimePacer(Probing probing) : mProbing(probing == Probing::On) {}

  // The frames rendered next are timed from now.
  void restart();
  // The renderer has rendered `frames` at `rate` frames a second: waits
  // until they have lasted since the last restart (with the frames before
  // them). False when cancel ended the wait. A rate below 1 or no frames
  // wait for nothing; a pacer never restarted starts now.
  bool waitAfter(int32_t frames, double rate, const std::atomic<bool>* cancel = nullptr);
  // The renderer is called again (a device callback's entry): settles a
  // probe under way. Nothing to do without Probing::On.
  void arrived();
  // The counts since the last take (or restart), zeroed. Any thread.
  [[nodiscard]] Holding takeHolding();

 private:
  // In performance counter ticks; the end of the frames waited for last.
  double mDeadline = 0.0;
  bool mStarted = false;
  bool mProbing = false;
  // Frames held back since the last probe.
  double mFramesSinceProbe = 0.0;
  // The skipped wait's end and length, in ticks; a length of 0: none.
  double mProbeEnd = 0.0;
  double mProbeSkipped = 0.0;
  std::atomic<uint32_t> mPaced{0};
  std::atomic<uint32_t> mHeldBack{0};
  std::atomic<uint32_t> mProbes{0};
  std::atomic<uint32_t> mEarly{0};
};

}  // namespace orvane
