#include "ugens/lf/lfo_units.h"

#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/lf/lf_shared.h"

namespace orvane::lf {

namespace {

// The oscillators run at audio or control rate; Vibrato also reads its
// signal sample by sample.
bool Admit(Unit* unit, const char* ctorName, uint32_t minInputs, uint32_t blockInputs = 0) {
  return Unit_Admit(unit, ctorName, UnitNeeds{minInputs, 1, blockInputs, false});
}

float FreqMul(const Unit* unit, double times) { return static_cast<float>(unit->mRate->mSampleDur * times); }

// One sample of the wave at `phase`, which the wave may move back by a
// period first (LFPar, LFCub) or on its wrap sample (LFPulse, which then
// takes the call's width as its duty).
template <Wave W>
inline float WaveSample(double& phase, float& duty, float width) {
  if constexpr (W == Wave::kSaw) {
    return static_cast<float>(phase);
  } else if constexpr (W == Wave::kPar) {
    if (phase < 1.0) {
      const auto z = static_cast<float>(phase);
      return 1.f - z * z;
    }
    if (phase < 3.0) {
      const auto z = static_cast<float>(phase - 2.0);
      return z * z - 1.f;
    }
    phase -= 4.0;
    const auto z = static_cast<float>(phase);
    return 1.f - z * z;
  } else if constexpr (W == Wave::kCub) {
    double z;
    if (phase < 1.0) {
      z = phase;
    } else if (phase < 2.0) {
      z = 2.0 - phase;
    } else {
      phase -= 2.0;
      z = phase;
    }
    const auto zf = static_cast<float>(z);
    return (6.f - 4.f * zf) * (zf * zf) - 1.f;
  } else if constexpr (W == Wave::kTri) {
    return static_cast<float>(phase > 1.0 ? 2.0 - phase : phase);
  } else {
    if (phase >= 1.0) {
      phase -= 1.0;
      duty = width;
      return width > 0.5f ? 0.f : 1.f;
    }
    return phase < duty ? 1.f : 0.f;
  }
}

// The wrap after the increment. The saw's control form tests the side its
// increment moves toward; its audio form tests both.
template <Wave W, bool AudioFreq>
inline void WaveWrap(double& phase, double increment) {
  if constexpr (W == Wave::kSaw) {
    if (AudioFreq || increment >= 0.0) {
      if (phase >= 1.0) {
        phase -= 2.0;
        return;
      }
    }
    if (AudioFreq || increment < 0.0) {
      if (phase <= -1.0) phase += 2.0;
    }
  } else if constexpr (W == Wave::kTri) {
    if (phase >= 3.0) phase -= 4.0;
  }
}

template <Wave W>
void Lfo_Start(Unit* u, const char* ctorName, uint32_t minInputs, double times, double phase) {
  if (!Admit(u, ctorName, minInputs)) return;
  auto* s = static_cast<LfoState*>(u);
  s->mFreqMul = FreqMul(u, times);
  s->mPhase = phase;
  // The width is read before the first sample may overwrite its block.
  const float duty = W == Wave::kPulse ? u->mInBuf[2][0] : 0.f;
  s->mDuty = duty;
  u->mCalcFunc = IsAudioInput(u, 0) ? &Lfo_Next<W, true> : &Lfo_Next<W, false>;
  Lfo_Next<W, false>(u, 1);
  s->mPhase = phase;
  s->mDuty = duty;
}

// Below 0.001 and above 0.999 one side of the triangle would be vertical.
inline float VarSaw_Duty(float width) {
  const float d = width > 0.999f ? 0.999f : width;
  return d < 0.001f ? 0.001f : d;
}

inline void VarSaw_SetDuty(VarSawState* s, float width) {
  s->mDuty = VarSaw_Duty(width);
  s->mRise = 2.f / s->mDuty;
  s->mFall = 2.f / (1.f - s->mDuty);
}

// How far short of a period's end the phase may stand and still be at it.
// The phase adds the increment once a sample, and the sum of n increments
// of 1/n falls short of 1 by the rounding of the additions (8 Hz at 48 kHz:
// 6,000 additions of 1/6000 come to 1 - 1e-13), which put the first impulse
// a sample late, 6,001 samples after the one at the start. The slack is far
// above that rounding and far below a sample's share of any period.
constexpr double kImpulsePhaseSlack = 1e-10;

// The phase past a period's end (at or above 1 moving up, at or below 0
// moving down, within the slack) brought back into it; true when it was.
inline bool Impulse_Wrap(double& phase, double increment) {
  if (increment >= 0.0) {
    if (phase < 1.0 - kImpulsePhaseSlack) return false;
    phase -= 1.0;
    if (phase >= 1.0) phase -= std::floor(phase);
  } else {
    if (phase > kImpulsePhaseSlack) return false;
    phase += 1.0;
    if (phase <= 0.0) phase -= std::ceil(phase);
  }
  return true;
}

inline float Gauss_Factor(float width) { return -1.f / (2.f * width * width); }

// A cycle's rate and depths: three draws, in this order, from the synth's
// generator, scaled by the rate and depth variations. A cycle ends in the
// middle of a block, so the inputs are read as the call found them.
void Vibrato_Draw(VibratoState* s, const FirstSamples& in) {
  TausRandom* g = s->mParent->mRGen;
  const float r1 = TausRandom_NextBipolar(g);
  const float r2 = TausRandom_NextBipolar(g);
  const float r3 = TausRandom_NextBipolar(g);
  s->mIncrement = s->mFreqMul * in(s, 1) * (1.f + r1 * in(s, 5));
  s->mDepthA = (1.f + r2 * in(s, 6)) * in(s, 2);
  s->mDepthB = (1.f + r3 * in(s, 6)) * in(s, 2);
}

void Vibrato_Setup(VibratoState* s, const FirstSamples& in) {
  const double sampleRate = s->mRate->mSampleRate;
  s->mFreqMul = FreqMul(s, 4.0);
  s->mPhase = Math_Wrap(in(s, 7), 0.f, 1.f) * 4.f - 1.f;
  Vibrato_Draw(s, in);
  s->mDelay = DurationSamples(in(s, 3) * sampleRate);
  s->mOnset = DurationSamples(in(s, 4) * sampleRate);
  s->mOnsetStep = s->mOnsetScale = 1.0 / (static_cast<double>(s->mOnset) + 1.0);
}

// The wave value at the phase; a new cycle draws a new rate and depths.
inline float Vibrato_Wave(VibratoState* s, const FirstSamples& in) {
  if (s->mPhase < 1.0) {
    const auto z = static_cast<float>(s->mPhase);
    return (1.f - z * z) * s->mDepthA;
  }
  if (s->mPhase < 3.0) {
    const auto z = static_cast<float>(s->mPhase - 2.0);
    return (z * z - 1.f) * s->mDepthB;
  }
  Vibrato_Draw(s, in);
  s->mPhase -= 4.0;
  const auto z = static_cast<float>(s->mPhase);
  return (1.f - z * z) * s->mDepthA;
}

}  // namespace

template <Wave W, bool AudioFreq>
void Lfo_Next(Unit* u, int32_t n) {
  auto* s = static_cast<LfoState*>(u);
  float* out = u->mOutBuf[0];
  const float* freq = u->mInBuf[0];
  const float fm = s->mFreqMul;
  const float width = W == Wave::kPulse ? u->mInBuf[2][0] : 0.f;
  double phase = s->mPhase;
  float duty = s->mDuty;
  double increment = static_cast<double>(freq[0] * fm);
  for (int32_t i = 0; i < n; ++i) {
    if constexpr (AudioFreq) increment = static_cast<double>(freq[i] * fm);
    out[i] = WaveSample<W>(phase, duty, width);
    phase += increment;
    WaveWrap<W, AudioFreq>(phase, increment);
  }
  s->mPhase = phase;
  s->mDuty = duty;
}

template <bool AudioFreq>
void VarSaw_Next(Unit* u, int32_t n) {
  auto* s = static_cast<VarSawState*>(u);
  float* out = u->mOutBuf[0];
  const float* freq = u->mInBuf[0];
  const float width = u->mInBuf[2][0];
  const float fm = s->mFreqMul;
  double phase = s->mPhase;
  double increment = static_cast<double>(freq[0] * fm);
  for (int32_t i = 0; i < n; ++i) {
    if constexpr (AudioFreq) increment = static_cast<double>(freq[i] * fm);
    if (phase >= 1.0) {
      phase -= 1.0;
      VarSaw_SetDuty(s, width);
    }
    const auto p = static_cast<float>(phase);
    out[i] = (p < s->mDuty ? s->mRise * p : s->mFall * (1.f - p)) - 1.f;
    phase += increment;
  }
  s->mPhase = phase;
}

template <bool AudioMaster, bool AudioSlave>
void SyncSaw_Next(Unit* u, int32_t n) {
  auto* s = static_cast<SyncSawState*>(u);
  float* out = u->mOutBuf[0];
  const float* masterFreq = u->mInBuf[0];
  const float* slaveFreq = u->mInBuf[1];
  const float fm = s->mFreqMul;
  float f1 = fm * masterFreq[0];
  float f2 = fm * slaveFreq[0];
  double master = s->mMaster, slave = s->mSlave;
  for (int32_t i = 0; i < n; ++i) {
    if constexpr (AudioMaster) f1 = fm * masterFreq[i];
    if constexpr (AudioSlave) f2 = fm * slaveFreq[i];
    const double z = slave;
    master += f1;
    if (master >= 1.0) {
      master -= 2.0;
      slave = (master + 1.0) * f2 / f1 - 1.0;
    } else {
      slave += f2;
      if (slave >= 1.0) slave -= 2.0;
    }
    out[i] = static_cast<float>(z);
  }
  s->mMaster = master;
  s->mSlave = slave;
}

template <In Freq, In Offset>
void Impulse_Next(Unit* u, int32_t n) {
  auto* s = static_cast<ImpulseState*>(u);
  float* out = u->mOutBuf[0];
  const float* freq = u->mInBuf[0];
  const float* offset = u->mInBuf[1];
  const double fm = s->mFreqMul;
  const double slope = u->mRate->mSlopeFactor;
  double phase = s->mPhase, increment = s->mIncrement, previous = s->mPrevOffset;
  const double nextIncrement = fm * static_cast<double>(freq[0]);
  const double incrementStep = Freq == In::kControl ? (nextIncrement - increment) * slope : 0.0;
  // Read before the first output sample: an audio offset read as a control
  // one may be the output's block.
  const float offsetNow = offset[0];
  const double offsetStep = Offset == In::kControl ? (static_cast<double>(offsetNow) - previous) * slope : 0.0;
  for (int32_t i = 0; i < n; ++i) {
    // Read before the write: the output may be the frequency's block.
    [[maybe_unused]] const float frequency = freq[i];
    const float y = Impulse_Wrap(phase, increment) ? 1.f : 0.f;
    if constexpr (Offset == In::kAudio) {
      phase += static_cast<float>(static_cast<double>(offset[i]) - previous);
      previous = offset[i];
      Impulse_Wrap(phase, increment);
    } else if constexpr (Offset == In::kControl) {
      if (offsetStep != 0.0) {
        phase += offsetStep;
        Impulse_Wrap(phase, increment);
      }
    }
    out[i] = y;
    if constexpr (Freq == In::kAudio) increment = fm * static_cast<double>(frequency);
    if constexpr (Freq == In::kControl) increment += incrementStep;
    phase += increment;
  }
  if constexpr (Freq == In::kControl) increment = nextIncrement;
  if constexpr (Offset == In::kControl) previous = offsetNow;
  s->mPhase = phase;
  s->mIncrement = increment;
  s->mPrevOffset = previous;
}

template <bool AudioDuration, bool AudioWidth>
void LFGauss_Next(Unit* u, int32_t n) {
  auto* s = static_cast<LFGaussState*>(u);
  float* out = u->mOutBuf[0];
  const float* duration = u->mInBuf[0];
  const float* width = u->mInBuf[1];
  const float initialPhase = u->mInBuf[2][0];
  const bool loop = u->mInBuf[3][0] != 0.f;
  const double sampleRate = u->mRate->mSampleRate;
  const auto sampleRateF = static_cast<float>(sampleRate);
  double x = s->mPhase - initialPhase;
  float factor = Gauss_Factor(width[0]);
  auto step = static_cast<float>(2.0 / (static_cast<double>(duration[0]) * sampleRate));
  for (int32_t i = 0; i < n; ++i) {
    if constexpr (AudioDuration) step = 2.f / (duration[i] * sampleRateF);
    if constexpr (AudioWidth) factor = Gauss_Factor(width[i]);
    if (x > 1.0) {
      if (loop)
        x -= 2.0;
      else
        UnitInterface_Get()->applyDoneAction(truncToInt32(u->mInBuf[4][0]), u);
    }
    out[i] = static_cast<float>(std::exp(x * x * factor));
    x += step;
  }
  s->mPhase = initialPhase + x;
}

void Vibrato_next(Unit* u, int32_t n) {
  auto* s = static_cast<VibratoState*>(u);
  float* out = u->mOutBuf[0];
  const float* in = u->mInBuf[0];
  const FirstSamples firsts = FirstSamples::Take(u);
  const float trigger = u->mInBuf[8][0];
  if (s->mPrevTrigger <= 0.f && trigger > 0.f) Vibrato_Setup(s, firsts);
  s->mPrevTrigger = trigger;
  int32_t i = 0;
  for (; i < n && s->mDelay > 0; ++i, --s->mDelay) out[i] = in[i];
  for (; i < n; ++i) {
    const float v = Vibrato_Wave(s, firsts);
    s->mPhase += s->mIncrement;
    if (s->mOnset > 0) {
      out[i] = in[i] * (1.f + static_cast<float>(v * s->mOnsetScale));
      s->mOnsetScale += s->mOnsetStep;
      --s->mOnset;
    } else {
      out[i] = in[i] * (1.f + v);
    }
  }
}

void LFSaw_Ctor(Unit* u) { Lfo_Start<Wave::kSaw>(u, "LFSaw_Ctor", 2, 2.0, u->mInBuf[1][0]); }
void LFPar_Ctor(Unit* u) { Lfo_Start<Wave::kPar>(u, "LFPar_Ctor", 2, 4.0, u->mInBuf[1][0]); }
void LFCub_Ctor(Unit* u) { Lfo_Start<Wave::kCub>(u, "LFCub_Ctor", 2, 2.0, u->mInBuf[1][0] + 0.5); }
void LFTri_Ctor(Unit* u) {
  Lfo_Start<Wave::kTri>(u, "LFTri_Ctor", 2, 4.0, Math_WrapDoubleRange(u->mInBuf[1][0], 0.0, 4.0));
}
void LFPulse_Ctor(Unit* u) { Lfo_Start<Wave::kPulse>(u, "LFPulse_Ctor", 3, 1.0, u->mInBuf[1][0]); }

void VarSaw_Ctor(Unit* u) {
  if (!Admit(u, "VarSaw_Ctor", 3)) return;
  auto* s = static_cast<VarSawState*>(u);
  s->mFreqMul = FreqMul(u, 1.0);
  const double phase = Math_WrapDoubleRange(u->mInBuf[1][0], 0.0, 1.0);
  s->mPhase = phase;
  VarSaw_SetDuty(s, u->mInBuf[2][0]);
  u->mCalcFunc = IsAudioInput(u, 0) ? &VarSaw_next_a : &VarSaw_next_k;
  VarSaw_next_k(u, 1);
  s->mPhase = phase;
}

void SyncSaw_Ctor(Unit* u) {
  if (!Admit(u, "SyncSaw_Ctor", 2)) return;
  auto* s = static_cast<SyncSawState*>(u);
  s->mFreqMul = FreqMul(u, 2.0);
  s->mMaster = s->mSlave = 0.0;
  static constexpr UnitCalcFunc kForms[2][2] = {{&SyncSaw_next_kk, &SyncSaw_next_ka},
                                                {&SyncSaw_next_ak, &SyncSaw_next_aa}};
  u->mCalcFunc = kForms[IsAudioInput(u, 0)][IsAudioInput(u, 1)];
  SyncSaw_next_kk(u, 1);
}

void Impulse_Ctor(Unit* u) {
  if (!Admit(u, "Impulse_Ctor", 2)) return;
  const int32_t freqRate = u->mInput[0]->mCalcRate;
  const int32_t offsetRate = u->mInput[1]->mCalcRate;
  if (freqRate == kCalcRate_Demand || offsetRate == kCalcRate_Demand) {
    Unit_Refuse(u, "Impulse_Ctor", "demand-rate input");
    return;
  }
  auto* s = static_cast<ImpulseState*>(u);
  const float offset = u->mInBuf[1][0];
  s->mPrevOffset = offset;
  // In double precision: a period of a whole number of samples stays that
  // number (a single-precision 1/48000 makes 8 Hz a period of 6000.00006).
  s->mFreqMul = u->mRate->mSampleDur;
  s->mIncrement = s->mFreqMul * static_cast<double>(u->mInBuf[0][0]);
  double phase = Math_WrapDoubleRange(offset, 0.0, 1.0);
  // An impulse at the first sample.
  if (phase == 0.0 && s->mIncrement >= 0.0) phase = 1.0;
  s->mPhase = phase;
  const bool scalarOffset = offsetRate == kCalcRate_Scalar;
  UnitCalcFunc f;
  if (freqRate == kCalcRate_Audio)
    f = offsetRate == kCalcRate_Audio ? &Impulse_next_aa : scalarOffset ? &Impulse_next_ai : &Impulse_next_ak;
  else if (freqRate == kCalcRate_Control)
    f = scalarOffset ? &Impulse_next_ki : &Impulse_next_kk;
  else
    f = scalarOffset ? &Impulse_next_ii : &Impulse_next_ik;
  u->mCalcFunc = f;
  const double increment = s->mIncrement;
  f(u, 1);
  s->mPhase = phase;
  s->mPrevOffset = offset;
  s->mIncrement = increment;
}

void LFGauss_Ctor(Unit* u) {
  if (!Admit(u, "LFGauss_Ctor", 5)) return;
  auto* s = static_cast<LFGaussState*>(u);
  if (!IsAudioInput(u, 0))
    u->mCalcFunc = &LFGauss_next_k;
  else
    u->mCalcFunc = IsAudioInput(u, 1) ? &LFGauss_next_aa : &LFGauss_next_ak;
  s->mPhase = -1.0;
  u->mCalcFunc(u, 1);
  s->mPhase = -1.0;
}

void Vibrato_Ctor(Unit* u) {
  if (!Admit(u, "Vibrato_Ctor", 9, Unit_BlockIn(0))) return;
  auto* s = static_cast<VibratoState*>(u);
  s->mPrevTrigger = 0.f;
  Vibrato_Setup(s, FirstSamples::Take(u));
  u->mCalcFunc = &Vibrato_next;
  const double phase = s->mPhase;
  const float increment = s->mIncrement, depthA = s->mDepthA, depthB = s->mDepthB;
  Vibrato_next(u, 1);
  s->mPhase = phase;
  s->mIncrement = increment;
  s->mDepthA = depthA;
  s->mDepthB = depthB;
  s->mPrevTrigger = 0.f;
}

template void Lfo_Next<Wave::kSaw, true>(Unit*, int32_t);
template void Lfo_Next<Wave::kSaw, false>(Unit*, int32_t);
template void Lfo_Next<Wave::kPar, true>(Unit*, int32_t);
template void Lfo_Next<Wave::kPar, false>(Unit*, int32_t);
template void Lfo_Next<Wave::kCub, true>(Unit*, int32_t);
template void Lfo_Next<Wave::kCub, false>(Unit*, int32_t);
template void Lfo_Next<Wave::kTri, true>(Unit*, int32_t);
template void Lfo_Next<Wave::kTri, false>(Unit*, int32_t);
template void Lfo_Next<Wave::kPulse, true>(Unit*, int32_t);
template void Lfo_Next<Wave::kPulse, false>(Unit*, int32_t);
template void VarSaw_Next<true>(Unit*, int32_t);
template void VarSaw_Next<false>(Unit*, int32_t);
template void SyncSaw_Next<true, true>(Unit*, int32_t);
template void SyncSaw_Next<true, false>(Unit*, int32_t);
template void SyncSaw_Next<false, true>(Unit*, int32_t);
template void SyncSaw_Next<false, false>(Unit*, int32_t);
template void Impulse_Next<In::kScalar, In::kScalar>(Unit*, int32_t);
template void Impulse_Next<In::kScalar, In::kControl>(Unit*, int32_t);
template void Impulse_Next<In::kControl, In::kScalar>(Unit*, int32_t);
template void Impulse_Next<In::kControl, In::kControl>(Unit*, int32_t);
template void Impulse_Next<In::kAudio, In::kScalar>(Unit*, int32_t);
template void Impulse_Next<In::kAudio, In::kControl>(Unit*, int32_t);
template void Impulse_Next<In::kAudio, In::kAudio>(Unit*, int32_t);
template void LFGauss_Next<true, true>(Unit*, int32_t);
template void LFGauss_Next<true, false>(Unit*, int32_t);
template void LFGauss_Next<false, false>(Unit*, int32_t);

}  // namespace orvane::lf
