// The Link session as code on the audio thread uses it: Link's audio-thread
// interface (capture the audio session state, read and change the captured
// copy, commit it; the enabled state; Link's clock) and the request that
// switches Link on or off. The Link units and the "linkclock" command reach
// Link only through this, the SuperClock's session in the product
// (SuperClock::audioThreadLink) and a fake clock in tests.
//
// Not re-entrant: one audio thread calls it. The captured copy lives in the
// object between a capture and the next one.
#pragma once

#include <cstdint>

namespace orvane {

class AudioThreadLink {
 public:
  virtual ~AudioThreadLink() = default;

  virtual bool isEnabled() const = 0;
  // Link's clock, in microseconds.
  virtual int64_t clockMicros() const = 0;

  virtual void captureAudioSessionState() = 0;
  virtual void commitAudioSessionState() = 0;

  // Of the captured copy. Times are Link microseconds, tempo in beats per
  // minute, beats and quanta in beats. Values Link cannot represent
  // (non-finite, or beyond the linkAccepts bounds of clock/link_session.h)
  // leave the copy as it is; the phase of such a query is 0.
  virtual double tempo() const = 0;
  virtual void setTempo(double bpm, int64_t atMicros) = 0;
  virtual double phaseAtTime(int64_t atMicros, double quantum) const = 0;
  virtual void requestBeatAtTime(double beat, int64_t atMicros, double quantum) = 0;
  virtual void forceBeatAtTime(double beat, int64_t atMicros, double quantum) = 0;

  // Asks the clock's worker to switch Link on or off; takes no lock and
  // returns at once.
  virtual void requestEnable(bool enable) = 0;
};

}  // namespace orvane
