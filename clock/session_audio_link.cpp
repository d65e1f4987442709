/*
 * Lets the audio thread work on its own copy of Link's session state. A capture replaces the copy,
 * edits change only the copy, and a commit hands it to Link, so the order is capture, edit,
 * commit. Before the first capture, queries give 0 and edits do nothing.
 */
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

SessionAudioLink::SessionAudioLink(LinkSession& session) : mSession(session) {}

bool SessionAudioLink::isEnabled() const { return mSession.isEnabled(); }

int64_t SessionAudioLink::clockMicros() const { return mSession.link().clock().micros().count(); }

void SessionAudioLink::captureAudioSessionState() { mState.emplace(mSession.link().captureAudioSessionState()); }

void SessionAudioLink::commitAudioSessionState() {
  // The copy stays after the commit, so tempo and phase can still be read from it until the next
  // capture.
  if (mState) mSession.link().commitAudioSessionState(*mState);
}

double SessionAudioLink::tempo() const { return mState ? mState->tempo() : 0.0; }

void SessionAudioLink::setTempo(double bpm, int64_t atMicros) {
  if (mState && std::isfinite(bpm) && bpm > 0.0 && linkAcceptsMicros(atMicros))
    mState->setTempo(bpm, std::chrono::microseconds(atMicros));
}

double SessionAudioLink::phaseAtTime(int64_t atMicros, double quantum) const {
  // The beat 0 is only a filler for the shared test. Usable lets a zero or negative quantum
  // through, so that is refused here.
  if (!mState || !Usable(0.0, atMicros, quantum) || !(quantum > 0.0)) return 0.0;
  return mState->phaseAtTime(std::chrono::microseconds(atMicros), quantum);
}

void SessionAudioLink::requestBeatAtTime(double beat, int64_t atMicros, double quantum) {
  if (mState && Usable(beat, atMicros, quantum))
    mState->requestBeatAtTime(beat, std::chrono::microseconds(atMicros), quantum);
}

void SessionAudioLink::forceBeatAtTime(double beat, int64_t atMicros, double quantum) {
  if (mState && Usable(beat, atMicros, quantum))
    mState->forceBeatAtTime(beat, std::chrono::microseconds(atMicros), quantum);
}

void SessionAudioLink::requestEnable(bool enable) { mSession.requestEnable(enable); }

}  // namespace orvane
