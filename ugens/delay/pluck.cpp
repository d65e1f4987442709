// "Pluck": the comb loop of the cubic delay lines with a one-pole low-pass
// filter in it and a triggered burst of excitation.
#include "ugens/delay/pluck.h"

#include <cmath>
#include <cstddef>

#include "platform/float_to_int.h"
#include "ugens/common/unit_admission.h"
#include "ugens/delay/delay_line_body.h"

namespace orvane::delay {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(PluckState, memory) == sizeof(Unit), "DelayLine_Dtor releases the memory of Pluck");
#pragma GCC diagnostic pop

namespace {

constexpr uint32_t kExcitationInput = 0;
constexpr uint32_t kTriggerInput = 1;
constexpr uint32_t kMaxDelayInput = 2;
constexpr uint32_t kPluckDelayInput = 3;
constexpr uint32_t kPluckDecayInput = 4;
constexpr uint32_t kCoefficientInput = 5;
constexpr float kPluckMinDelay = 2.f;

// Samples of excitation a trigger lets in: the delay time in samples,
// rounded, not clipped. A count that is negative or not a 32-bit number lets
// nothing in.
inline int32_t Pluck_Burst(float delayTime, double sampleRate) {
  const int32_t count = truncToInt32(static_cast<double>(delayTime) * sampleRate + 0.5);
  return count > 0 ? count : 0;
}

// The filter: (1 - |c|) v + c last, the first product and the sum in double,
// c last in single precision.
inline float Pluck_Filter(float v, float c, float last) {
  const float held = c * last;
  return static_cast<float>((1.0 - std::fabs(static_cast<double>(c))) * static_cast<double>(v) +
                            static_cast<double>(held));
}

inline void Pluck_Trigger(float t, float* previous, int32_t* left, int32_t burst) {
  if (*previous <= 0.f && t > 0.f) *left = burst;
  *previous = t;
}

// The trigger and the coefficient are read per sample at audio rate, else
// once per block. A change of the delay, decay or (not at audio rate)
// coefficient ramps them over the block: the delay's step before each
// sample, the others' after it.
template <bool AudioTrigger, bool AudioCoef, bool Warm>
void Pluck_next(Unit* u, int32_t n) {
  auto* s = static_cast<PluckState*>(u);
  const Signal excitation = InputSignal(u, kExcitationInput);
  const float* trigger = u->mInBuf[kTriggerInput];
  const float* coefIn = u->mInBuf[kCoefficientInput];
  float* out = u->mOutBuf[0];
  float* mem = s->memory;
  const uint32_t mask = s->mask;
  uint32_t wp = s->writePhase;
  float previous = s->previousTrigger;
  int32_t left = s->excitationLeft;
  float last = s->lastOutput;

  const float dt = u->mInBuf[kPluckDelayInput][0];
  const float decay = u->mInBuf[kPluckDecayInput][0];
  const float coef0 = coefIn[0];
  const int32_t burst = Pluck_Burst(dt, u->mRate->mSampleRate);
  if constexpr (!AudioTrigger) Pluck_Trigger(trigger[0], &previous, &left, burst);

  const bool changed = !(dt == s->delayTime) || !(decay == s->decayTime) || (!AudioCoef && !(coef0 == s->coefficient));
  float d = s->delaySamples;
  float g = s->feedback;
  float c = AudioCoef ? 0.f : coef0;
  const auto upper = static_cast<float>(s->memoryLength);
  float next = d, nextFeedback = g, dStep = 0.f, gStep = 0.f, cStep = 0.f;
  if (changed) {
    const float slope = static_cast<float>(u->mRate->mSlopeFactor);
    next = Delay_Clip(static_cast<float>(u->mRate->mSampleRate) * dt, kPluckMinDelay, upper);
    nextFeedback = Math_DecayFeedback(dt, decay);
    dStep = (next - d) * slope;
    gStep = (nextFeedback - g) * slope;
    if constexpr (!AudioCoef) {
      c = s->coefficient;
      cStep = (coef0 - c) * slope;
    }
  }

  for (int32_t j = 0; j < n; ++j) {
    if constexpr (AudioTrigger) Pluck_Trigger(trigger[j], &previous, &left, burst);
    float e = 0.f;
    if (left != 0) {
      e = excitation[j];
      --left;
    }
    if (changed) d += dStep;
    const float cj = AudioCoef ? coefIn[j] : c;
    // The ramp kept within the bounds, as in the delay lines.
    const DelaySplit split = Delay_Split(changed ? Delay_Clip(d, kPluckMinDelay, upper) : d);
    const uint32_t rd = wp - static_cast<uint32_t>(split.whole);
    float* w = mem + (wp & mask);
    if (Warm && Line_Unwritten<Interp::C>(rd)) {
      *w = e;
      out[j] = 0.f;
    } else {
      const float filtered = Pluck_Filter(Line_Read<Interp::C, Warm, false>(mem, mask, rd, split.frac, wp), cj, last);
      *w = filtered * g + e;
      out[j] = filtered;
      last = filtered;
    }
    if (changed) {
      g += gStep;
      if constexpr (!AudioCoef) c += cStep;
    }
    ++wp;
  }

  s->writePhase = wp;
  s->excitationLeft = left;
  s->previousTrigger = previous;
  s->lastOutput = Math_Flush(last);
  if (changed) {
    s->delaySamples = next;
    s->delayTime = dt;
    s->decayTime = decay;
    s->feedback = nextFeedback;
    if constexpr (!AudioCoef) s->coefficient = coef0;
  }
  if constexpr (Warm) {
    s->samplesOutput += static_cast<uint32_t>(n);
    if (s->samplesOutput >= s->memoryLength) u->mCalcFunc = Pluck_next<AudioTrigger, AudioCoef, false>;
  }
}

}  // namespace

void Pluck_Ctor(Unit* u) {
  auto* s = static_cast<PluckState*>(u);
  s->maxDelayTime = u->mInBuf[kMaxDelayInput][0];
  s->delayTime = u->mInBuf[kPluckDelayInput][0];
  s->decayTime = u->mInBuf[kPluckDecayInput][0];
  s->memory = nullptr;
  if (!DelayLine_Alloc(u)) {
    Unit_AllocFailed(u, "Pluck_Ctor");
    return;
  }
  s->delaySamples = Delay_Clip(static_cast<float>(u->mRate->mSampleRate) * s->delayTime, kPluckMinDelay,
                               static_cast<float>(s->memoryLength));
  s->samplesOutput = 0;
  s->writePhase = 0;
  s->feedback = Math_DecayFeedback(s->delayTime, s->decayTime);
  const bool audioTrigger = IsAudioInput(u, kTriggerInput);
  const bool audioCoef = IsAudioInput(u, kCoefficientInput);
  if (audioTrigger)
    u->mCalcFunc = audioCoef ? Pluck_next<true, true, true> : Pluck_next<true, false, true>;
  else
    u->mCalcFunc = audioCoef ? Pluck_next<false, true, true> : Pluck_next<false, false, true>;
  s->coefficient = u->mInBuf[kCoefficientInput][0];  // before the output, which may share its buffer
  s->lastOutput = 0.f;
  u->mOutBuf[0][0] = 0.f;
  s->previousTrigger = 0.f;
  s->excitationLeft = 0;
}

}  // namespace orvane::delay
