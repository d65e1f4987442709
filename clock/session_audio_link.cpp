#include "clock/session_audio_link.h"

#include <chrono>
#include <cmath>

#include "clock/link_session.h"

namespace orvane {

namespace {

bool Usable(double beat, int64_t micros, double quantum) {
  return std::isfinite(beat) && linkAcceptsBeat(beat) && linkAcceptsMicros(micros) && std::isfinite(quantum) &&
         linkAcceptsQuantum(quantum);
}

}  // namespace

SessionAudioLink::SessionAudioLink(LinkSession& session) : session_(session) {}

bool SessionAudioLink::isEnabled() const { return session_.isEnabled(); }

int64_t SessionAudioLink::clockMicros() const { return session_.link().clock().micros().count(); }

void SessionAudioLink::captureAudioSessionState() { state_.emplace(session_.link().captureAudioSessionState()); }

void SessionAudioLink::commitAudioSessionState() {
  if (state_) session_.link().commitAudioSessionState(*state_);
}

double SessionAudioLink::tempo() const { return state_ ? state_->tempo() : 0.0; }

void SessionAudioLink::setTempo(double bpm, int64_t atMicros) {
  if (state_ && std::isfinite(bpm) && bpm > 0.0 && linkAcceptsMicros(atMicros))
    state_->setTempo(bpm, std::chrono::microseconds(atMicros));
}

double SessionAudioLink::phaseAtTime(int64_t atMicros, double quantum) const {
  if (!state_ || !Usable(0.0, atMicros, quantum) || !(quantum > 0.0)) return 0.0;
  return state_->phaseAtTime(std::chrono::microseconds(atMicros), quantum);
}

void SessionAudioLink::requestBeatAtTime(double beat, int64_t atMicros, double quantum) {
  if (state_ && Usable(beat, atMicros, quantum)) state_->requestBeatAtTime(beat, std::chrono::microseconds(atMicros), quantum);
}

void SessionAudioLink::forceBeatAtTime(double beat, int64_t atMicros, double quantum) {
  if (state_ && Usable(beat, atMicros, quantum)) state_->forceBeatAtTime(beat, std::chrono::microseconds(atMicros), quantum);
}

void SessionAudioLink::requestEnable(bool enable) { session_.requestEnable(enable); }

}  // namespace orvane
