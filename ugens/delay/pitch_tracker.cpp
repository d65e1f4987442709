#include "ugens/delay/pitch_tracker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/running_median.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/common/zero_output.h"
#include "ugens/delay/delay_shared.h"

namespace orvane::delay {

namespace {

enum PitchInput : uint32_t {
  kPitchSignal,
  kPitchInitialFrequency,
  kPitchMinFrequency,
  kPitchMaxFrequency,
  kPitchExecutionFrequency,
  kPitchBinsPerOctave,
  kPitchMedianLength,
  kPitchAmplitudeThreshold,
  kPitchPeakThreshold,
  kPitchDownSample,
  kPitchClarity,
};

// The longest analysis buffer, in samples (far beyond any sensible lowest
// frequency; it keeps every period and size sum inside 32 bits).
constexpr int64_t kMaxAnalysisSize = int64_t{1} << 28;

// c(t) = sum of b[k + t] * b[k] over k < N, in groups of four products. The
// terms whose b[k + t] would lie outside the buffer (t = -1 and t = N + 1 of
// the peak's climb, when the buffer holds exactly 2N samples) are left out.
float Correlation(const float* b, int32_t n, int32_t size, int64_t t) {
  int64_t k = std::max<int64_t>(0, -t);
  const int64_t end = std::min<int64_t>(n, size - t);
  float sum = 0.f;
  for (; k + 4 <= end; k += 4)
    sum += b[k] * b[k + t] + b[k + 1] * b[k + 1 + t] + b[k + 2] * b[k + 2 + t] + b[k + 3] * b[k + 3 + t];
  for (; k < end; ++k) sum += b[k] * b[k + t];
  return sum;
}

// The lag step at lag t: about 2^octaveBits lags per octave.
inline int64_t LagStep(int64_t t, int32_t octaveBits) {
  const int m = std::bit_width(static_cast<uint64_t>(t - 1));
  return m > octaveBits ? int64_t{1} << (m - octaveBits) : 1;
}

void Pitch_Analyse(PitchState* s) {
  float* b = s->buffer;
  const int32_t n = s->maxPeriod;
  const int32_t size = s->size;
  s->hasFrequency = 0.f;

  bool loud = false;
  for (int32_t k = 0; k < n && !loud; ++k) loud = std::fabs(b[k]) >= s->amplitudeThreshold;
  if (loud) {
    const float s0 = Correlation(b, n, size, 0);
    const float threshold = s0 * s->peakThreshold;
    int64_t t = 1;
    while (t <= n) {
      if (Correlation(b, n, size, t) < threshold) break;
      t += LagStep(t, s->octaveBits);
    }
    float best = threshold;
    int64_t peak = 0;
    bool found = false;
    for (; t <= n; t += LagStep(t, s->octaveBits)) {
      if (t < s->minPeriod) continue;
      const float c = Correlation(b, n, size, t);
      if (c > threshold) {
        if (c > best) {
          best = c;
          peak = t;
          found = true;
        }
      } else if (found) {
        break;
      }
    }
    if (found) {
      float prev = peak > 0 ? Correlation(b, n, size, peak - 1) : 0.f;
      float next = peak < n ? Correlation(b, n, size, peak + 1) : 0.f;
      t = peak;
      while (best < prev && t >= 1) {
        --t;
        next = best;
        best = prev;
        prev = Correlation(b, n, size, t - 1);
      }
      while (best < next && t < n) {
        ++t;
        prev = best;
        best = next;
        next = Correlation(b, n, size, t + 1);
      }
      float f = s->analysisRate / (static_cast<float>(t) + 0.5f * (next - prev) / (2.f * best - next - prev));
      if (f >= s->minFrequency && f <= s->maxFrequency) {
        if (s->medianLength > 1) f = Math_MedianInsert(s->medianValues, s->medianAges, s->medianLength, f);
        s->frequency = f;
        s->hasFrequency = s->clarity ? best / s0 : 1.f;
      }
    }
  }

  const int32_t keep = size - s->executionPeriod;
  if (keep > 0) std::memmove(b, b + s->executionPeriod, sizeof(float) * static_cast<size_t>(keep));
  s->writeIndex = std::max(keep, 0);
}

inline void Pitch_Store(PitchState* s, float x) {
  s->buffer[s->writeIndex++] = x;
  if (s->writeIndex >= s->size) Pitch_Analyse(s);
}

// Built at audio rate, the outputs hold their values over the block.
inline void Pitch_Output(PitchState* s, int32_t n) {
  Unit_HoldOutput(s, 0, s->frequency, n);
  Unit_HoldOutput(s, 1, s->hasFrequency, n);
}

// Every down-sampling factor's sample of the synth's audio block, counted
// across blocks. The block is the synth's audio block whatever the unit's own
// rate: the input is at audio rate.
void Pitch_next_a(Unit* u, int32_t n) {
  auto* s = static_cast<PitchState*>(u);
  const int32_t length = u->mParent->mAudioRate->mBlockLength;
  const float* in = u->mInBuf[kPitchSignal];
  int32_t r = s->readOffset;
  for (; r < length; r += s->downSample) Pitch_Store(s, in[r]);
  s->readOffset = r - length;
  Pitch_Output(s, n);
}

// One value every down-sampling factor's block.
void Pitch_next_k(Unit* u, int32_t n) {
  auto* s = static_cast<PitchState*>(u);
  if (++s->readOffset >= s->downSample) {
    s->readOffset = 0;
    Pitch_Store(s, u->mInBuf[kPitchSignal][0]);
  }
  Pitch_Output(s, n);
}

// A period in analysis samples, or -1 when the frequency is not a positive
// number or the period would pass the buffer limit.
int64_t Period(double analysisRate, float frequency) {
  if (!(frequency > 0.f) || !std::isfinite(frequency)) return -1;
  const double p = analysisRate / static_cast<double>(frequency);
  return p < static_cast<double>(kMaxAnalysisSize) ? truncToInt64(p) : -1;
}

}  // namespace

void Pitch_Ctor(Unit* u) {
  auto* s = static_cast<PitchState*>(u);
  s->buffer = nullptr;
  const float* const* in = u->mInBuf;
  s->frequency = in[kPitchInitialFrequency][0];
  s->minFrequency = in[kPitchMinFrequency][0];
  s->maxFrequency = in[kPitchMaxFrequency][0];
  const float execution = Math_ClipBetween(in[kPitchExecutionFrequency][0], s->minFrequency, s->maxFrequency);
  const int32_t bins = truncToInt32(in[kPitchBinsPerOctave][0]);
  s->octaveBits = bins > 1 ? std::bit_width(static_cast<uint32_t>(bins - 1)) : 0;
  s->medianLength = std::clamp(truncToInt32(in[kPitchMedianLength][0]), 0, kPitchMaxMedian);
  s->amplitudeThreshold = in[kPitchAmplitudeThreshold][0];
  s->peakThreshold = in[kPitchPeakThreshold][0];

  const RateInfo* audio = u->mParent->mAudioRate;
  const int32_t block = audio->mBlockLength;
  const int32_t ds = truncToInt32(in[kPitchDownSample][0]);
  int64_t divisor;
  if (IsAudioInput(u, kPitchSignal)) {
    u->mCalcFunc = Pitch_next_a;
    s->downSample = std::clamp(ds, 1, block);
    divisor = s->downSample;
  } else {
    u->mCalcFunc = Pitch_next_k;
    s->downSample = std::max(ds, 1);
    divisor = int64_t{s->downSample} * block;
  }
  s->analysisRate = static_cast<float>(audio->mSampleRate / static_cast<double>(divisor));

  const int64_t minPeriod = Period(s->analysisRate, s->maxFrequency);
  const int64_t maxPeriod = Period(s->analysisRate, s->minFrequency);
  int64_t executionPeriod = Period(s->analysisRate, execution);
  if (minPeriod < 0 || maxPeriod < 0 || executionPeriod < 0) {
    Unit_AllocFailed(u, "Pitch_Ctor");
    return;
  }
  executionPeriod = std::max<int64_t>(executionPeriod, block);
  const int64_t size = std::max(executionPeriod, 2 * maxPeriod);
  if (size <= kMaxAnalysisSize)
    s->buffer = static_cast<float*>(UnitInterface_Get()->rtAlloc(u->mWorld, sizeof(float) * size));
  if (!s->buffer) {
    Unit_AllocFailed(u, "Pitch_Ctor");
    return;
  }
  s->minPeriod = static_cast<int32_t>(minPeriod);
  s->maxPeriod = static_cast<int32_t>(maxPeriod);
  s->executionPeriod = static_cast<int32_t>(executionPeriod);
  s->size = static_cast<int32_t>(size);
  s->writeIndex = 0;
  s->readOffset = 0;
  s->hasFrequency = 0.f;
  for (int32_t i = 0; i < s->medianLength; ++i) {
    s->medianAges[i] = i;
    s->medianValues[i] = s->frequency;
  }
  s->clarity = in[kPitchClarity][0] > 0.f;
  u->mOutBuf[0][0] = 0.f;
  u->mOutBuf[1][0] = 0.f;
}

void Pitch_Dtor(Unit* u) { UnitInterface_Get()->rtFree(u->mWorld, static_cast<PitchState*>(u)->buffer); }

}  // namespace orvane::delay
