#include "ugens/reverb/free_verb.h"

#include <cmath>
#include <cstring>

namespace orvane::reverb {

namespace {

// Clamped into [0, 1]; NaN counts as 0 so that one bad parameter does not
// fill the lines with NaN for good.
float Unit01(float x) { return x > 1.f ? 1.f : (x > 0.f ? x : 0.f); }

struct FreeVerbParams {
  float mix;
  float feedback;  // g
  float damp;      // d
};

FreeVerbParams FreeVerb_Params(const Unit* unit, uint32_t first) {
  FreeVerbParams p;
  p.mix = Unit01(unit->mInBuf[first][0]);
  p.feedback = Unit01(unit->mInBuf[first + 1][0]) * 0.28f + 0.7f;
  p.damp = Unit01(unit->mInBuf[first + 2][0]) * 0.4f;
  return p;
}

// One sample of one channel: x into the combs, the last allpass's output out.
// Each line first advances its index and reads what lies there, before the
// write at the same place.
template <int32_t Spread>
float FreeVerb_Tick(FreeVerbChannel<Spread>& c, float x, const FreeVerbParams& p) {
  float* line = c.mData;
  float a = 0.f;
  for (int32_t k = 0; k < kFreeVerbCombs; ++k) {
    const int32_t length = kFreeVerbLengths[k] + Spread;
    int32_t i = c.mIndex[k] + 1;
    if (i == length) i = 0;
    c.mIndex[k] = i;
    const float r = line[i];
    c.mStore[k] = c.mPrev[k] * (1.f - p.damp) + c.mStore[k] * p.damp;
    line[i] = c.mStore[k] * p.feedback + x;
    c.mPrev[k] = r;
    a += r;
    line += length;
  }
  for (int32_t k = kFreeVerbCombs; k < kFreeVerbLines; ++k) {
    const int32_t length = kFreeVerbLengths[k] + Spread;
    int32_t i = c.mIndex[k] + 1;
    if (i == length) i = 0;
    c.mIndex[k] = i;
    const float r = line[i];
    line[i] = a + 0.5f * c.mPrev[k];
    c.mPrev[k] = r;
    a = r - a;
    line += length;
  }
  return a;
}

inline float FreeVerb_Mix(float dry, float wet, float mix) { return dry * (1.f - mix) + wet * mix; }

// What enters the lines: a sample that is not finite enters as 0, since the
// combs would keep a NaN or an infinity circulating for the synth's life
// (the dry path still passes it through).
inline float FreeVerb_Feed(float x) { return std::isfinite(x) ? x * 0.015f : 0.f; }

void FreeVerb_next(Unit* u, int32_t n) {
  auto* unit = static_cast<FreeVerbState*>(u);
  const FreeVerbParams p = FreeVerb_Params(unit, 1);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) {
    const float dry = in[j];
    out[j] = FreeVerb_Mix(dry, FreeVerb_Tick(unit->mLeft, FreeVerb_Feed(dry), p), p.mix);
  }
}

void FreeVerb2_next(Unit* u, int32_t n) {
  auto* unit = static_cast<FreeVerb2State*>(u);
  const FreeVerbParams p = FreeVerb_Params(unit, 2);
  const float* inL = unit->mInBuf[0];
  const float* inR = unit->mInBuf[1];
  float* outL = unit->mOutBuf[0];
  float* outR = unit->mOutBuf[1];
  for (int32_t j = 0; j < n; ++j) {
    const float l = inL[j], r = inR[j];
    const float x = FreeVerb_Feed(l + r);
    const float wetL = FreeVerb_Tick(unit->mLeft, x, p);
    const float wetR = FreeVerb_Tick(unit->mRight, x, p);
    outL[j] = FreeVerb_Mix(l, wetL, p.mix);
    outR[j] = FreeVerb_Mix(r, wetR, p.mix);
  }
}

}  // namespace

void FreeVerb_Ctor(Unit* unit) {
  std::memset(&static_cast<FreeVerbState*>(unit)->mLeft, 0, sizeof(FreeVerbState) - sizeof(Unit));
  unit->mCalcFunc = FreeVerb_next;
  FreeVerb_next(unit, 1);
}

void FreeVerb2_Ctor(Unit* unit) {
  auto* s = static_cast<FreeVerb2State*>(unit);
  std::memset(&s->mLeft, 0, sizeof s->mLeft);
  std::memset(&s->mRight, 0, sizeof s->mRight);
  unit->mCalcFunc = FreeVerb2_next;
  FreeVerb2_next(unit, 1);
}

}  // namespace orvane::reverb
