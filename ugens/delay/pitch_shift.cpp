// "PitchShift": four grains, each a triangular window one frame long, read
// from the unit's own delay memory a quarter frame apart; their windows sum
// to 2, hence the output's factor 0.5.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/delay/delay_lines.h"
#include "ugens/delay/delay_shared.h"
#include "ugens/delay/pitch_shift.h"

namespace orvane::delay {

// DelayLine_Dtor releases the memory of PitchShift where it finds that of
// the delay lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(PitchShiftState, memory) == offsetof(DelayLineState, memory),
              "DelayLine_Dtor releases the memory of PitchShift");
#pragma GCC diagnostic pop

namespace {

enum PitchShiftInput : uint32_t {
  kSignal = 0,
  kWindow = 1,
  kRatio = 2,
  kPitchDispersion = 3,
  kTimeDispersion = 4,
};

// The longest memory, in samples (a window of several hours at 48 kHz).
constexpr double kMaxMemory = double(uint32_t{1} << 30);

void PitchShift_StartGrain(PitchShiftState* s, float ratioIn, float dispersion, float td, float sampleRate,
                           TausRandom* random) {
  s->stage = (s->stage + 1) & 3;
  float r = ratioIn;
  if (dispersion != 0.f) r += TausRandom_NextBipolar(random) * dispersion;
  r = Math_ClipBetween(r, 0.f, 4.f);
  PitchShiftGrain& g = s->grains[s->stage];
  g.step = 1.f - r;
  g.position = r >= 1.f ? static_cast<float>(s->frameSize) * (r - 1.f) + 2.f : 2.f;
  g.position += TausRandom_NextUnit(random) * td * sampleRate;
  g.level = 0.f;
  g.slope = s->slope;
  s->grains[(s->stage + 2) & 3].slope = -s->slope;
  s->counter = s->frameSize / 4;
}

// PitchShift_next_warmup (Warm) and PitchShift_next. While warming up, the
// memory not yet written (from the write phase on) reads as silence.
template <bool Warm>
void PitchShift_next(Unit* u, int32_t n) {
  auto* s = static_cast<PitchShiftState*>(u);
  const float* const* in = u->mInBuf;
  const Signal x = InputSignal(u, kSignal);
  const float td = Math_ClipBetween(in[kTimeDispersion][0], 0.f, in[kWindow][0]);
  const float ratio = in[kRatio][0];
  const float dispersion = in[kPitchDispersion][0];
  const auto sampleRate = static_cast<float>(u->mRate->mSampleRate);
  float* memory = s->memory;
  const uint32_t mask = s->mask;
  float* out = u->mOutBuf[0];
  uint32_t w = s->writePhase;
  int32_t k = 0;
  while (k < n) {
    if (s->counter <= 0) PitchShift_StartGrain(s, ratio, dispersion, td, sampleRate, u->mParent->mRGen);
    const int32_t run = std::min(n - k, s->counter);
    s->counter -= run;
    for (const int32_t end = k + run; k < end; ++k) {
      w = (w + 1) & mask;
      const bool warming = Warm && s->samplesOutput < s->length;
      float sum = 0.f;
      for (PitchShiftGrain& g : s->grains) {
        g.position += g.step;
        const int32_t whole = truncToInt32(g.position);
        const uint32_t j = (w - static_cast<uint32_t>(whole)) & mask;
        const uint32_t j1 = (j - 1) & mask;
        const float frac = g.position - static_cast<float>(whole);
        if (!warming || (j < w && j1 < w)) {
          const float v = memory[j] + frac * (memory[j1] - memory[j]);
          sum += v * g.level;
        } else if (j < w) {
          sum += memory[j] * (1.f - frac) * g.level;
        }
        g.level += g.slope;
      }
      memory[w] = x[k];
      out[k] = 0.5f * sum;
      if constexpr (Warm) ++s->samplesOutput;
    }
  }
  s->writePhase = w;
  if (Warm && s->samplesOutput >= s->length) u->mCalcFunc = PitchShift_next<false>;
}

}  // namespace

void PitchShift_Ctor(Unit* u) {
  auto* s = static_cast<PitchShiftState*>(u);
  s->memory = nullptr;
  const double sampleRate = u->mRate->mSampleRate;
  const float windowIn = u->mInBuf[kWindow][0];
  const auto shortest = static_cast<float>(3.0 * u->mRate->mSampleDur);
  const float window = windowIn > shortest ? windowIn : shortest;
  // A window that is not a finite number, or one whose memory would pass
  // 2^30 samples, cannot be sized: the unit fails as when the pool is full.
  const double m = std::ceil(static_cast<double>(window) * sampleRate * 3.0 + 3.0);
  if (std::isfinite(windowIn) && m <= kMaxMemory) {
    const auto length = std::bit_ceil(static_cast<uint64_t>(u->mBlockLength) + static_cast<uint64_t>(m));
    s->memory = static_cast<float*>(UnitInterface_Get()->rtAlloc(u->mWorld, sizeof(float) * length));
    s->length = static_cast<uint32_t>(length);
  }
  if (!s->memory) {
    Unit_AllocFailed(u, "PitchShift_Ctor");
    return;
  }
  u->mCalcFunc = PitchShift_next<true>;
  s->memory[0] = u->mInBuf[kSignal][0];
  u->mOutBuf[0][0] = 0.f;
  s->frameSize = static_cast<int32_t>((truncToInt64(static_cast<double>(window) * sampleRate) + 2) & ~int64_t{3});
  s->slope = 2.f / static_cast<float>(s->frameSize);
  s->mask = s->length - 1;
  s->writePhase = 0;
  s->samplesOutput = 0;
  s->counter = s->frameSize / 4;
  s->stage = 3;
  const float levels[4] = {0.5f, 1.f, 0.5f, 0.f};
  const float slopes[4] = {-s->slope, -s->slope, s->slope, s->slope};
  for (int i = 0; i < 4; ++i) s->grains[i] = PitchShiftGrain{2.f, 1.f, levels[i], slopes[i]};
}

}  // namespace orvane::delay
