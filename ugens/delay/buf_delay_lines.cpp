// Delay lines on a sound buffer: BufDelayN/L/C, BufCombN/L/C,
// BufAllpassN/L/C. The buffer's samples are one flat memory (channels are not
// told apart) of which the first P are used, P the largest power of two not
// above the sample count; its size sets the longest delay, P - 1.
#include "ugens/common/buffer_lookup.h"
#include "ugens/delay/delay_line_body.h"

namespace orvane::delay {

namespace {

template <Interp K, Form F>
void BufLine_Ctor(Unit* u) {
  auto* s = static_cast<LineState<F, Memory::Buffer>*>(u);
  s->delayTime = u->mInBuf[kDelayInput][0];
  s->bufferNumber = BufferNumber(u);
  s->buffer = Unit_FindBuffer(u, s->bufferNumber);
  const float sampleRate = static_cast<float>(u->mRate->mSampleRate);
  s->delaySamples = Delay_Clip(sampleRate * s->delayTime, kMinDelay<K, F, Memory::Buffer>, Buffer_Upper(s->buffer));
  s->writePhase = 0;
  s->samplesOutput = 0;
  if constexpr (F != Form::Delay) {
    s->decayTime = u->mInBuf[kDecayInput][0];
    s->feedback = Math_DecayFeedback(s->delayTime, s->decayTime);
  }
  u->mCalcFunc = Line_FirstFunc<K, F, Memory::Buffer>(u);
  u->mOutBuf[0][0] = 0.f;
}

}  // namespace

void BufDelayN_Ctor(Unit* unit) { BufLine_Ctor<Interp::N, Form::Delay>(unit); }
void BufDelayL_Ctor(Unit* unit) { BufLine_Ctor<Interp::L, Form::Delay>(unit); }
void BufDelayC_Ctor(Unit* unit) { BufLine_Ctor<Interp::C, Form::Delay>(unit); }
void BufCombN_Ctor(Unit* unit) { BufLine_Ctor<Interp::N, Form::Comb>(unit); }
void BufCombL_Ctor(Unit* unit) { BufLine_Ctor<Interp::L, Form::Comb>(unit); }
void BufCombC_Ctor(Unit* unit) { BufLine_Ctor<Interp::C, Form::Comb>(unit); }
void BufAllpassN_Ctor(Unit* unit) { BufLine_Ctor<Interp::N, Form::Allpass>(unit); }
void BufAllpassL_Ctor(Unit* unit) { BufLine_Ctor<Interp::L, Form::Allpass>(unit); }
void BufAllpassC_Ctor(Unit* unit) { BufLine_Ctor<Interp::C, Form::Allpass>(unit); }

}  // namespace orvane::delay
