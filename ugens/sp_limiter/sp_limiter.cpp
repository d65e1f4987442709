/*
 * Turns peaks above a threshold into a gain that reaches the output together with the delayed
 * peak. The constructor carves one allocation into rings, resets the state and installs the block
 * function for one or two channels. Each block refreshes the coefficients, then each sample takes
 * one gain step and scales every channel's delayed sample by it. Coefficients need the sample rate
 * and the reset needs the ring pointers and lengths, so the constructor sets those first.
 */
#include "ugens/sp_limiter/sp_limiter.h"

#include <cmath>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_interface.h"

namespace orvane::splimiter {

int32_t SPLimiter_LookaheadSamples(float seconds, double sampleRate) {
  if (!(seconds > 0.f) || !(sampleRate > 0.0)) return kMinLookahead;
  const double samples = std::floor(static_cast<double>(seconds) * sampleRate + 0.5);
  if (samples < kMinLookahead) return kMinLookahead;
  if (!(samples <= kMaxLookahead)) return kMaxLookahead;  // infinite too
  return truncToInt32(samples);
}

void SPLimiter_Coefficients(LimiterState* s, float threshold, float release) {
  // The positive floor, also used for NaN, keeps the required gain above 0 for finite peaks.
  s->mThreshold = threshold > 0.f ? threshold : 1e-6f;
  const double r = release > 0.f ? static_cast<double>(release) : 1e-4;
  const double rs = r * s->mSampleRate;
  // Share of the gap kept per sample: 0.1 s at 44100 Hz gives rs = 4410 and about 0.99977. Below
  // one sample it is 0, so the gain recovers at once.
  s->mRelease = rs < 1.0 ? 0.f : static_cast<float>(std::exp(-1.0 / rs));
  s->mReleaseSlow = 8.0 * rs < 1.0 ? 0.f : static_cast<float>(std::exp(-1.0 / (8.0 * rs)));
  const double es = 0.15 * s->mSampleRate;
  s->mEnvCoeff = es < 1.0 ? 1.f : static_cast<float>(1.0 - std::exp(-1.0 / es));
}

float SPLimiter_GainStep(LimiterState* s, float peak) {
  const float q = peak > s->mThreshold ? s->mThreshold / peak : 1.f;  // NaN peak: 1

  // Sliding minimum over the last n + 1 samples.
  while (s->mCount > 0) {
    const int32_t newest = s->mTail == 0 ? s->c - 1 : s->mTail - 1;
    // Gains rise from head to tail. An older gain that is not below q can never be the minimum
    // again, so it is dropped: 0.5, 0.8 with q = 0.6 becomes 0.5, 0.6.
    if (!(s->mGainRing[newest] >= q)) break;
    s->mTail = newest;
    --s->mCount;
  }
  s->mGainRing[s->mTail] = q;
  s->mTimeRing[s->mTail] = static_cast<int32_t>(s->t);
  if (++s->mTail == s->c) s->mTail = 0;
  ++s->mCount;
  const auto window = static_cast<uint32_t>(s->n) + 1u;
  // Unsigned subtraction keeps ages right when t wraps. At most n + 2 entries exist before this
  // expiry, so capacity n + 3 is never exceeded, and the entry just added has age 0 and always
  // remains.
  while (s->mCount > 0 && s->t - static_cast<uint32_t>(s->mTimeRing[s->mHead]) >= window) {
    if (++s->mHead == s->c) s->mHead = 0;
    --s->mCount;
  }
  const float mn = s->mGainRing[s->mHead];

  s->e = s->e + (1.f - mn - s->e) * s->mEnvCoeff;
  if (s->g >= mn) {
    s->g = mn;
  } else {
    // The release is fully slow once the averaged reduction reaches 0.25; at 0.125 the coefficient
    // lies halfway between the two.
    float w = 4.f * s->e;
    w = w < 0.f ? 0.f : (w > 1.f ? 1.f : w);
    const float k = s->mRelease + w * (s->mReleaseSlow - s->mRelease);
    s->g = mn + k * (s->g - mn);
  }

  // Three means of m reach back 3(m - 1) samples, at most n: n = 4 gives m = 2 and a reach of 3.
  // Every gain averaged when a peak leaves the delay has therefore already seen that peak.
  float v = s->g;
  for (int32_t k = 0; k < 3; ++k) {
    float* ring = s->mMeanRing[k];
    int32_t& i = s->mMeanIndex[k];
    s->mSum[k] += static_cast<double>(v) - static_cast<double>(ring[i]);
    ring[i] = v;
    if (++i == s->m) i = 0;
    v = static_cast<float>(s->mSum[k] / s->m);
  }
  ++s->t;
  s->mOutputGain = v;
  return v;
}

void SPLimiter_Reset(LimiterState* s) {
  for (int32_t ch = 0; ch < s->mChannels; ++ch) std::memset(s->mDelay[ch], 0, sizeof(float) * s->n);
  std::memset(s->mGainRing, 0, sizeof(float) * s->c);
  std::memset(s->mTimeRing, 0, sizeof(int32_t) * s->c);
  for (int32_t k = 0; k < 3; ++k) {
    for (int32_t i = 0; i < s->m; ++i) s->mMeanRing[k][i] = 1.f;
    // Each sum must equal the total of its ring, here m ones, because later steps only add the
    // difference.
    s->mSum[k] = s->m;
    s->mMeanIndex[k] = 0;
  }
  s->mDelayIndex = s->mHead = s->mTail = s->mCount = 0;
  s->t = 0;
  s->g = s->mOutputGain = 1.f;
  s->e = 0.f;
}

namespace {

template <int32_t Channels>
void SPLimiter_Process(Unit* u, int32_t count) {
  auto* unit = static_cast<SPLimiterUnit*>(u);
  LimiterState* s = &unit->mState;
  SPLimiter_Coefficients(s, unit->mInBuf[Channels][0], unit->mInBuf[Channels + 2][0]);
  float* gainOut = Channels == 2 && unit->mNumOutputs > 2 ? unit->mOutBuf[2] : nullptr;
  for (int32_t j = 0; j < count; ++j) {
    // Every channel's sample is read before any is written: an output may
    // share another channel's input block.
    float x[Channels];
    for (int32_t ch = 0; ch < Channels; ++ch) x[ch] = unit->mInBuf[ch][j];
    float peak = std::fabs(x[0]);
    if (Channels == 2) {
      const float right = std::fabs(x[Channels - 1]);
      if (right > peak) peak = right;
    }
    // One gain from the louder channel drives both, which keeps the stereo balance.
    const float gain = SPLimiter_GainStep(s, peak);
    for (int32_t ch = 0; ch < Channels; ++ch) {
      // Reading the slot before overwriting it gives a delay of exactly n samples.
      const float delayed = s->mDelay[ch][s->mDelayIndex];
      s->mDelay[ch][s->mDelayIndex] = x[ch];
      unit->mOutBuf[ch][j] = delayed * gain;
    }
    if (++s->mDelayIndex == s->n) s->mDelayIndex = 0;
    if (gainOut) gainOut[j] = gain;
  }
}

void SPLimiter_next(Unit* unit, int32_t n) { SPLimiter_Process<1>(unit, n); }
void SPLimiter2_next(Unit* unit, int32_t n) { SPLimiter_Process<2>(unit, n); }

void SPLimiter_CtorBody(Unit* u, int32_t channels, UnitCalcFunc next) {
  auto* unit = static_cast<SPLimiterUnit*>(u);
  LimiterState* s = &unit->mState;
  const double rate = unit->mRate->mSampleRate > 0.0 ? unit->mRate->mSampleRate : 44100.0;
  const int32_t n = SPLimiter_LookaheadSamples(unit->mInBuf[channels + 1][0], unit->mRate->mSampleRate);
  const int32_t c = n + 3;
  const int32_t m = c / 3 > 1 ? c / 3 : 1;
  // Gain and time rings take c values each. Mono with n = 4 has c = 7 and m = 2, so 4 + 14 + 6 =
  // 24 values of 4 bytes.
  const size_t values = static_cast<size_t>(channels) * n + 2u * c + 3u * m;
  unit->mBlock = UnitInterface_Get()->rtAlloc(unit->mWorld, values * 4u);
  if (!unit->mBlock) {
    UnitInterface_Get()->printLog("SPLimiter: alloc failed, increase the server's RT memory\n");
    unit->mCalcFunc = UnitInterface_Get()->zeroUnitOutputs;
    UnitInterface_Get()->zeroUnitOutputs(unit, 1);
    unit->mDone = 1;
    return;
  }
  s->n = n;
  s->mChannels = channels;
  s->c = c;
  s->m = m;
  s->mSampleRate = rate;
  float* p = static_cast<float*>(unit->mBlock);
  for (int32_t ch = 0; ch < channels; ++ch, p += n) s->mDelay[ch] = p;
  s->mGainRing = p;
  p += c;
  for (int32_t k = 0; k < 3; ++k, p += m) s->mMeanRing[k] = p;
  s->mTimeRing = reinterpret_cast<int32_t*>(p);
  SPLimiter_Reset(s);
  unit->mCalcFunc = next;
  // This runs one sample through the state; the output it wrote is then replaced by zero.
  next(unit, 1);
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
}

}  // namespace

void SPLimiter_Ctor(Unit* unit) { SPLimiter_CtorBody(unit, 1, SPLimiter_next); }
void SPLimiter2_Ctor(Unit* unit) { SPLimiter_CtorBody(unit, 2, SPLimiter2_next); }

void SPLimiter_Dtor(Unit* u) {
  auto* unit = static_cast<SPLimiterUnit*>(u);
  if (unit->mBlock) UnitInterface_Get()->rtFree(unit->mWorld, unit->mBlock);
  unit->mBlock = nullptr;
}

}  // namespace orvane::splimiter
