// AudioThreadLink over the SuperClock's Link session (the product's form).
#pragma once

#include <optional>

#include "clock/audio_thread_link.h"
#include "clock/link_platform.h"

namespace orvane {

class LinkSession;

class SessionAudioLink final : public AudioThreadLink {
 public:
  explicit SessionAudioLink(LinkSession& session);

  bool isEnabled() const override;
  int64_t clockMicros() const override;
  void captureAudioSessionState() override;
  void commitAudioSessionState() override;
  double tempo() const override;
  void setTempo(double bpm, int64_t atMicros) override;
  double phaseAtTime(int64_t atMicros, double quantum) const override;
  void requestBeatAtTime(double beat, int64_t atMicros, double quantum) override;
  void forceBeatAtTime(double beat, int64_t atMicros, double quantum) override;
  void requestEnable(bool enable) override;

 private:
  LinkSession& mSession;
  // Holds the copy between a capture and the next one (none before the first).
  std::optional<OrvaneLink::SessionState> mState;
};

}  // namespace orvane
