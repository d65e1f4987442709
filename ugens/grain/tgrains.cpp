// "TGrains": a grain from a mono buffer at every trigger, with a Hann
// envelope, panned between two neighbouring outputs.
#include <algorithm>
#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/interpolation.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/delay/buffer_access.h"
#include "ugens/delay/delay_shared.h"
#include "ugens/grain/grain_shared.h"
#include "ugens/grain/tgrains.h"

namespace orvane::grain {

namespace {

using delay::Buffer_View;
using delay::BufferView;
using delay::Frame_Neighbour;
using delay::Interp;

enum TGrainsInput : uint32_t {
  kTGrainsTrigger = 0,
  kTGrainsBufferNumber = 1,
  kTGrainsRate = 2,
  kTGrainsCentre = 3,
  kTGrainsDuration = 4,
  kTGrainsPan = 5,
  kTGrainsAmplitude = 6,
  kTGrainsInterpolation = 7,
};

// A grain parameter at sample i of the block: an audio input's sample, a
// demand input's next value, or any other input's value.
float Param(Unit* u, uint32_t input, int32_t i) {
  switch (u->mInput[input]->mCalcRate) {
    case kCalcRate_Audio: return u->mInBuf[input][i];
    case kCalcRate_Demand: return Unit_DemandInput(u, static_cast<int32_t>(input), i + 1);
    default: return u->mInBuf[input][0];
  }
}

// The mono buffer a grain plays: world buffer n, else the synth's local
// buffer n - mNumBuffers; none for any other number, or a buffer without data
// or of another channel count.
const SoundBuffer* Grain_Buffer(const Unit* u, int32_t n, BufferView* view) {
  if (n < 0) return nullptr;
  const World* world = u->mWorld;
  const SoundBuffer* buf = nullptr;
  if (static_cast<uint32_t>(n) < world->mNumBuffers) {
    buf = world->mBuffers + n;
  } else {
    const int64_t k = int64_t{n} - world->mNumBuffers;
    const Graph* g = u->mParent;
    if (g->mLocalBuffers && k < g->mLocalBufferCount && k < g->mLocalBufferMax) buf = g->mLocalBuffers + k;
  }
  return Buffer_View(buf, view) && view->channels == 1 ? buf : nullptr;
}

// The grain's value at a wrapped phase inside the buffer, frames past the
// last one taken from the start.
template <Interp K>
inline float Grain_Value(const float* data, int64_t frames, int64_t i, float x) {
  if constexpr (K == Interp::N) {
    return data[i];
  } else if constexpr (K == Interp::L) {
    const float y1 = data[i];
    return y1 + x * (data[Frame_Neighbour(i + 1, frames, true)] - y1);
  } else {
    if (i >= 1 && i + 2 < frames) return Interp_Cubic(x, data[i - 1], data[i], data[i + 1], data[i + 2]);
    return Interp_Cubic(x, data[Frame_Neighbour(i - 1, frames, true)], data[i],
                        data[Frame_Neighbour(i + 1, frames, true)], data[Frame_Neighbour(i + 2, frames, true)]);
  }
}

// `count` samples of the grain added into the outputs from sample `from`.
// A phase that is not a finite number (or that wrapping left outside the
// buffer) names no frame: that sample is skipped.
template <Interp K>
void Grain_RenderAs(TGrainsGrain* g, const BufferView& b, float* first, float* second, int32_t count) {
  const float* data = b.data;
  const int64_t frames = b.frames;
  const auto framesD = static_cast<double>(frames);
  const double rate = g->rate;
  const double coefficient = g->envelopeCoefficient;
  const float gain1 = g->gain1;
  const float gain2 = g->gain2;
  double phase = g->phase;
  double e1 = g->e1;
  double e2 = g->e2;
  for (int32_t k = 0; k < count; ++k) {
    if (!(phase >= 0.0 && phase < framesD)) phase = Math_WrapDouble(phase, framesD);
    const int64_t i = truncToInt64(phase);
    if (i >= 0 && i < frames) {
      const float value = Grain_Value<K>(data, frames, i, static_cast<float>(phase - static_cast<double>(i)));
      const auto envelope = static_cast<float>(e1 * e1);
      first[k] += value * envelope * gain1;
      second[k] += value * envelope * gain2;
    }
    phase += rate;
    const double e = coefficient * e1 - e2;
    e2 = e1;
    e1 = e;
  }
  g->phase = phase;
  g->e1 = e1;
  g->e2 = e2;
  g->samplesLeft -= count;
}

void Grain_Render(TGrainsGrain* g, const BufferView& b, float* const* out, int32_t channels, int32_t from,
                  int32_t count) {
  float* first = out[g->firstChannel] + from;
  float* second = out[g->firstChannel + 1 < channels ? g->firstChannel + 1 : 0] + from;
  if (g->interpolation >= 4)
    Grain_RenderAs<Interp::C>(g, b, first, second, count);
  else if (g->interpolation >= 2)
    Grain_RenderAs<Interp::L>(g, b, first, second, count);
  else
    Grain_RenderAs<Interp::N>(g, b, first, second, count);
}

// Renders grain g from sample `from`; false when it has ended and was
// replaced by the last active grain.
bool TGrains_Play(TGrainsState* s, int32_t g, const BufferView& b, int32_t channels, int32_t from, int32_t n) {
  TGrainsGrain* grain = &s->grains[g];
  Grain_Render(grain, b, s->mOutBuf, channels, from, std::min(grain->samplesLeft, n - from));
  if (grain->samplesLeft > 0) return true;
  *grain = s->grains[--s->numActive];
  return false;
}

// Sets up the grain's channels and gains for `channels` outputs.
void Grain_Pan(TGrainsGrain* g, float pan, float amplitude, int32_t channels) {
  if (channels == 1) {
    g->firstChannel = 0;
    g->gain1 = amplitude;
    g->gain2 = 0.f;
    return;
  }
  // A pan that is not a finite number is the centre, not a channel.
  if (!std::isfinite(pan)) pan = 0.f;
  float q;
  if (channels == 2) {
    g->firstChannel = 0;
    q = std::clamp(pan * 0.5f + 0.5f, 0.f, 1.f);
  } else {
    const float p = Math_Wrap(pan * 0.5f, 0.f, 1.f);
    const float at = static_cast<float>(channels) * p + 0.5f;
    const float whole = std::floor(at);
    int32_t first = truncToInt32(whole);
    if (first >= channels) first -= channels;
    g->firstChannel = std::clamp(first, 0, channels - 1);
    q = at - whole;
  }
  g->gain1 = std::cos(q * kHalfPi) * amplitude;
  g->gain2 = std::sin(q * kHalfPi) * amplitude;
}

void TGrains_next(Unit* u, int32_t n) {
  auto* s = static_cast<TGrainsState*>(u);
  UnitInterface_Get()->zeroUnitOutputs(u, n);
  // Outputs past the 16th are not panned over: they stay silent.
  const int32_t channels = std::min(static_cast<int32_t>(u->mNumOutputs), kTGrainsMaxChannels);
  if (channels < 1) return;
  BufferView b;
  for (int32_t g = 0; g < s->numActive;) {
    if (!Grain_Buffer(u, s->grains[g].bufferNumber, &b) || TGrains_Play(s, g, b, channels, 0, n)) ++g;
  }

  const double sampleRate = u->mRate->mSampleRate;
  const float* trigger = u->mInBuf[kTGrainsTrigger];
  const int32_t examined = u->mInput[kTGrainsTrigger]->mCalcRate == kCalcRate_Audio ? n : 1;
  float previous = s->previousTrigger;
  for (int32_t i = 0; i < examined; ++i) {
    const float t = trigger[i];
    if (t > 0.f && previous <= 0.f) {
      if (s->numActive + 1 >= kTGrainsRecords) break;
      const int32_t number = truncToInt32(Param(u, kTGrainsBufferNumber, i));
      const SoundBuffer* buf = Grain_Buffer(u, number, &b);
      if (!buf) continue;
      const int32_t g = s->numActive++;
      TGrainsGrain* grain = &s->grains[g];
      const auto bufferRate = static_cast<float>(buf->mSampleRate);
      const double rateScale = static_cast<double>(bufferRate) * u->mRate->mSampleDur;
      double d = std::floor(static_cast<double>(Param(u, kTGrainsDuration, i)) * sampleRate);
      if (!(d >= 4.0)) d = 4.0;
      if (d > static_cast<double>(INT32_MAX)) d = static_cast<double>(INT32_MAX);
      grain->samplesLeft = truncToInt32(d);
      grain->bufferNumber = number;
      grain->rate = rateScale * static_cast<double>(Param(u, kTGrainsRate, i));
      grain->phase =
          static_cast<double>(bufferRate) * static_cast<double>(Param(u, kTGrainsCentre, i)) - d * 0.5 * grain->rate;
      const float pan = Param(u, kTGrainsPan, i);
      const float amplitude = Param(u, kTGrainsAmplitude, i);
      grain->interpolation = truncToInt32(Param(u, kTGrainsInterpolation, i));
      Grain_Pan(grain, pan, amplitude, channels);
      const double w = M_PI / d;
      grain->envelopeCoefficient = 2.0 * std::cos(w);
      grain->e1 = std::sin(w);
      grain->e2 = 0.0;
      TGrains_Play(s, g, b, channels, i, n);
    }
    previous = t;
  }
  s->previousTrigger = previous;
}

}  // namespace

void TGrains_Ctor(Unit* u) {
  auto* s = static_cast<TGrainsState*>(u);
  u->mCalcFunc = TGrains_next;
  s->previousTrigger = 0.f;
  s->numActive = 0;
  UnitInterface_Get()->zeroUnitOutputs(u, 1);
}

}  // namespace orvane::grain
