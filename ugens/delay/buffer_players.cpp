// "PlayBuf" and "BufRd": one frame reader (buffer_access.h) for both, PlayBuf
// as one body over the rates of its rate and trigger inputs, BufRd as one
// body over the interpolation.
#include "ugens/delay/buffer_players.h"

#include <algorithm>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_interface.h"
#include "ugens/delay/buffer_access.h"
#include "ugens/delay/delay_shared.h"

namespace orvane::delay {

namespace {

constexpr uint32_t kRateInput = 1;
constexpr uint32_t kTriggerInput = 2;
constexpr uint32_t kStartInput = 3;
constexpr uint32_t kLoopInput = 4;
constexpr uint32_t kDoneActionInput = 5;

constexpr uint32_t kPhaseInput = 1;
constexpr uint32_t kBufRdLoopInput = 2;
constexpr uint32_t kInterpInput = 3;

// Writes every output's sample k from the point: the buffer's channels as far
// as there are outputs, 0 beyond them.
template <Interp K>
inline void Player_Write(Unit* unit, const FramePoint& f, int32_t played, int32_t k) {
  float** out = unit->mOutBuf;
  for (int32_t c = 0; c < played; ++c) out[c][k] = Frame_Value<K>(f, c);
  for (auto c = static_cast<uint32_t>(played); c < unit->mNumOutputs; ++c) out[c][k] = 0.f;
}

inline int32_t Played(const Unit* unit, const BufferView& b) {
  return std::min(b.channels, static_cast<int32_t>(unit->mNumOutputs));
}

// PlayBuf_next_aa, _ak, _ka and _kk. With the rate at audio rate the buffer
// is looked up among world buffers only (local numbers play world buffer 0).
template <bool AudioRate, bool AudioTrigger>
void PlayBuf_next(Unit* u, int32_t n) {
  auto* s = static_cast<PlayBufState*>(u);
  const float f = AudioRate ? Unit_LookupWorldBuffer(u, &s->bufferNumber, &s->buffer)
                            : Unit_LookupBuffer(u, &s->bufferNumber, &s->buffer);
  BufferView b;
  if (!Player_Check(u, s->buffer, f, &s->failedNumber, &b, n)) return;
  const int32_t loop = truncToInt32(u->mInBuf[kLoopInput][0]);
  const float* rate = u->mInBuf[kRateInput];
  const float* trigger = u->mInBuf[kTriggerInput];
  const Signal start = InputSignal(u, kStartInput);
  const int32_t played = Played(u, b);

  double phase = s->phase;
  // A start position of -1 plays from the end (backwards).
  if (AudioRate && !AudioTrigger && phase == -1.0) phase = static_cast<double>(b.frames);
  float previous = s->previousTrigger;
  if constexpr (!AudioTrigger) {
    const float t = trigger[0];
    if (t > 0.f && previous <= 0.f) {
      u->mDone = 0;
      phase = start[0];
    }
    previous = t;
  }
  for (int32_t k = 0; k < n; ++k) {
    if constexpr (AudioTrigger) {
      const float t = trigger[k];
      if (t > 0.f && previous <= 0.f) {
        u->mDone = 0;
        phase = AudioRate ? start[0] : start[k];
      }
      previous = t;
    }
    const double p = Buffer_Fold(u, phase, b.frames, loop);
    Player_Write<Interp::C>(u, Frame_Locate<Interp::C>(b, p, loop != 0), played, k);
    // Read after the outputs: they never share the rate input's buffer.
    phase = p + static_cast<double>(AudioRate ? rate[k] : rate[0]);
  }
  if (u->mDone) UnitInterface_Get()->applyDoneAction(truncToInt32(u->mInBuf[kDoneActionInput][0]), u);
  s->phase = phase;
  s->previousTrigger = previous;
}

template <Interp K>
void BufRd_next(Unit* u, int32_t n) {
  auto* s = static_cast<BufRdState*>(u);
  const float f = Unit_LookupBuffer(u, &s->bufferNumber, &s->buffer);
  BufferView b;
  if (!Player_Check(u, s->buffer, f, &s->failedNumber, &b, n)) return;
  const int32_t loop = truncToInt32(u->mInBuf[kBufRdLoopInput][0]);
  const Signal phase = InputSignal(u, kPhaseInput);
  const int32_t played = Played(u, b);
  for (int32_t k = 0; k < n; ++k) {
    const double p = Buffer_Fold(u, phase[k], b.frames, loop);
    Player_Write<K>(u, Frame_Locate<K>(b, p, loop != 0), played, k);
  }
}

}  // namespace

void PlayBuf_Ctor(Unit* u) {
  auto* s = static_cast<PlayBufState*>(u);
  const bool audioRate = IsAudioInput(u, kRateInput);
  const bool audioTrigger = IsAudioInput(u, kTriggerInput);
  if (audioRate)
    u->mCalcFunc = audioTrigger ? PlayBuf_next<true, true> : PlayBuf_next<true, false>;
  else
    u->mCalcFunc = audioTrigger ? PlayBuf_next<false, true> : PlayBuf_next<false, false>;
  s->bufferNumber = kNoBufferNumber;
  s->failedNumber = kNoBufferNumber;
  s->buffer = nullptr;
  s->previousTrigger = 0.f;
  s->phase = u->mInBuf[kStartInput][0];
  UnitInterface_Get()->zeroUnitOutputs(u, 1);
}

void BufRd_Ctor(Unit* u) {
  auto* s = static_cast<BufRdState*>(u);
  switch (truncToInt32(u->mInBuf[kInterpInput][0])) {
    case 1: u->mCalcFunc = BufRd_next<Interp::N>; break;
    case 2: u->mCalcFunc = BufRd_next<Interp::L>; break;
    default: u->mCalcFunc = BufRd_next<Interp::C>; break;
  }
  s->bufferNumber = kNoBufferNumber;
  s->failedNumber = kNoBufferNumber;
  s->buffer = nullptr;
  // The first sample is never interpolated.
  BufRd_next<Interp::N>(u, 1);
}

}  // namespace orvane::delay
