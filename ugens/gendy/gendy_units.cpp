/*
 * Generates sound by interpolating linearly between breakpoints whose amplitudes and durations
 * take random steps kept within bounds. The constructors allocate and randomise the breakpoint
 * arrays, the next functions walk them, and the destructors return them to the pool. Gendy1 and
 * Gendy2 share one loop that moves a single breakpoint whenever the phase reaches 1, whereas
 * Gendy3 rebuilds a list of segments once per period and then plays it. All random values come
 * from the parent's generator, so the number and order of draws are part of the resulting sound.
 * The plugin interface has to be set before a constructor runs, since allocation goes through it.
 */
#include "ugens/gendy/gendy_units.h"

#include <bit>
#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"

namespace orvane {

namespace {

// Building a constant from its bits fixes the exact float, independent of how a decimal literal
// would round.
constexpr float Bits(uint32_t b) { return std::bit_cast<float>(b); }

// The walks' constants, by bit pattern.
constexpr float kMinParam = Bits(0x38d1b717u);   // 0.0001
constexpr float k0998 = Bits(0x3f7f7ceeu);       // 0.998
constexpr float k0499 = Bits(0x3eff7ceeu);       // 0.499
constexpr float k0999 = Bits(0x3f7fbe77u);       // 0.999
constexpr float k0001 = Bits(0x3a83126fu);       // 0.001
constexpr float kCosh = Bits(0x3fc8dc62u);       // 1.5692255
constexpr float kCoshScale = Bits(0xbe143d39u);  // -0.1447648
constexpr float kPi = 3.14159265358979f;
constexpr float kHalfPi = 1.57079632679490f;

// The number of breakpoints in use: the input's when it is between 1 and the
// memory size, else all of them.
int32_t InUse(float input, int32_t memorySize) {
  // The result is at least 1 and at most the memory size, so callers can use it as a divisor and
  // as an array bound. With a memory of 12, an input of 5 gives 5, while 0 or 13 gives 12.
  const int32_t n = truncToInt32(input);
  return (n >= 1 && n <= memorySize) ? n : memorySize;
}

// The memory size from an input: at least 1.
int32_t MemorySize(float input) {
  const int32_t n = truncToInt32(input);
  return n < 1 ? 1 : n;
}

// count elements from the pool; false when it cannot give them.
template <class T>
bool Take(Unit* unit, T** array, int64_t count) {
  *array = static_cast<T*>(UnitInterface_Get()->rtAlloc(unit->mWorld, static_cast<size_t>(count) * sizeof(T)));
  // The pointer is stored even when it is null. Callers chain these calls with ||, so the first
  // failure stops the chain and later arrays keep the null set by the constructor.
  return *array != nullptr;
}

void Give(Unit* unit, void* array) { UnitInterface_Get()->rtFree(unit->mWorld, array); }

void Gendy_Start(Gendy1State* s) {
  // The walk replaces the speed of 100 while handling that first breakpoint, before it is ever
  // added to the phase. With both amplitudes 0, the first segment starts from silence.
  s->mPhase = 1.0;  // the first sample starts a breakpoint
  s->mFreqMul = static_cast<float>(s->mRate->mSampleDur);
  s->mSpeed = 100.f;
  s->mAmp = s->mNextAmp = 0.f;
  s->mDur = 0.f;
  s->mIndex = 0;
}

float Gendy1_Fold(float v) {
  if (v > 1.f || v < -1.f) {
    // Adding 4 moves a negative value by one full fold period before the reflection. So 1.5
    // becomes 2 − 1.5 = 0.5, −1.5 becomes 2.5 and then −0.5, and 3.5 becomes 3.5 − 4 = −0.5.
    if (v < 0.f) v += 4.f;
    v = std::fmod(v, 4.f);
    if (v > 1.f) v = v < 3.f ? 2.f - v : v - 4.f;
  }
  return v;
}

float Gendy1_FoldDuration(float d) {
  // Reflects a value just past either end: 1.25 gives 2 − 1.25 = 0.75, and −0.25 gives 2 − 1.75 =
  // 0.25 on the next line.
  if (d > 1.f) return 2.f - std::fmod(d, 2.f);
  if (d < 0.f) return 2.f - std::fmod(d + 2.f, 2.f);
  return d;
}

// Gendy1 and Gendy2: one body, the breakpoint's step by kind.
template <bool Second>
void Gendy_Walk(Unit* unit, int32_t n) {
  auto* s = static_cast<Gendy1State*>(unit);
  float* const* in = unit->mInBuf;
  float* out = unit->mOutBuf[0];
  TausRandom* g = unit->mParent->mRGen;
  const int32_t ampDist = truncToInt32(in[0][0]), durDist = truncToInt32(in[1][0]);
  const float ampParam = in[2][0], durParam = in[3][0];
  const float minFreq = in[4][0], maxFreq = in[5][0];
  const float ampScale = in[6][0], durScale = in[7][0];
  // Read before the output may overwrite a shared input's first sample.
  const float inUse = in[9][0];
  const float ampMul = Second ? in[10][0] : 0.f, ampAdd = Second ? in[11][0] : 0.f;
  double phase = s->mPhase;
  for (int32_t i = 0; i < n; ++i) {
    if (phase >= 1.0) {
      // Subtracting 1 instead of resetting to 0 carries the overshoot into the next segment, so
      // the timing does not drift.
      phase -= 1.0;
      const int32_t used = InUse(inUse, s->mMemorySize);
      // The modulo also brings the index back when the count in use shrinks: from index 10 with 4
      // in use, 11 % 4 = 3.
      const int32_t index = (s->mIndex + 1) % used;
      s->mIndex = index;
      float v, d;
      if constexpr (Second) {
        auto* s2 = static_cast<Gendy2State*>(unit);
        // The chaotic map stands in for a random draw, and fmod with fabs keeps it in [0, 1), the
        // range the distribution takes. mAmp is still the start of the segment just finished,
        // because it is updated only further down. For an amplitude of 0.5, a multiplier of 3 and
        // an offset of 0.25, 1.75 gives 0.75.
        const float m = std::fabs(std::fmod(s->mAmp * ampMul + ampAdd, 1.f));
        // The distribution moves the stored step, and the scaled step then moves the amplitude, so
        // this is a walk driving a walk.
        float step = Gendy_Mirror(-1.f, 1.f, Gendy_Distribution(ampDist, ampParam, m) + s2->mMemoryAmpStep[index]);
        s2->mMemoryAmpStep[index] = step;
        v = Gendy_Mirror(-1.f, 1.f, step * ampScale + s->mMemoryAmp[index]);
        step = Gendy_Mirror(-1.f, 1.f,
                            Gendy_Distribution(durDist, durParam, TausRandom_NextUnit(g)) + s2->mMemoryDurStep[index]);
        s2->mMemoryDurStep[index] = step;
        d = Gendy_Mirror(0.f, 1.f, step * durScale + s->mMemoryDur[index]);
      } else {
        // The amplitude draw comes before the duration draw; swapping them would change the
        // sequence both walks receive.
        v = Gendy1_Fold(Gendy_Distribution(ampDist, ampParam, TausRandom_NextUnit(g)) * ampScale +
                        s->mMemoryAmp[index]);
        d = Gendy1_FoldDuration(Gendy_Distribution(durDist, durParam, TausRandom_NextUnit(g)) * durScale +
                                s->mMemoryDur[index]);
      }
      s->mMemoryAmp[index] = v;
      s->mMemoryDur[index] = d;
      s->mDur = d;
      // d chooses a frequency between the two limits, so a larger d makes a shorter segment.
      // Multiplying by the count in use makes that many segments fill one cycle: limits 440 and
      // 660 with d = 0.5 give 550 Hz, and 12 breakpoints at 48000 Hz give 550 × 12 / 48000 =
      // 0.1375 per sample.
      s->mSpeed = ((maxFreq - minFreq) * d + minFreq) * s->mFreqMul * static_cast<float>(used);
      s->mAmp = s->mNextAmp;
      s->mNextAmp = v;
    }
    out[i] = static_cast<float>((1.0 - phase) * s->mAmp + phase * s->mNextAmp);
    phase += s->mSpeed;
  }
  s->mPhase = phase;
}

// Gendy3: a new period recomputes every breakpoint in use and lists those
// longer than a sample, ending the list with amplitude 0. A period starts in
// the middle of a block: the inputs are read as the call found them.
void Gendy3_NewPeriod(Gendy3State* s, const FirstSamples& in) {
  TausRandom* g = s->mParent->mRGen;
  const int32_t ampDist = truncToInt32(in(s, 0)), durDist = truncToInt32(in(s, 1));
  const float ampParam = in(s, 2), durParam = in(s, 3);
  const float ampScale = in(s, 5), durScale = in(s, 6);
  const int32_t used = InUse(in(s, 8), s->mMemorySize);
  float sum = 0.f;
  for (int32_t j = 0; j < used; ++j) {
    // Breakpoint 0 keeps the amplitude 0 it got in the constructor, and it makes no amplitude
    // draw.
    if (j >= 1)
      s->mMemoryAmp[j] = Gendy_Mirror(
          -1.f, 1.f, Gendy_Distribution(ampDist, ampParam, TausRandom_NextUnit(g)) * ampScale + s->mMemoryAmp[j]);
    // The lower bound of 0.01 keeps the sum above zero for the division that follows.
    s->mMemoryDur[j] = Gendy_Mirror(
        0.01f, 1.f, Gendy_Distribution(durDist, durParam, TausRandom_NextUnit(g)) * durScale + s->mMemoryDur[j]);
    sum += s->mMemoryDur[j];
  }
  const float scale = 1.f / sum;
  int32_t kept = 0;
  for (int32_t j = 0; j < used; ++j) {
    // Shares are fractions of the period: durations 0.5, 0.5 and 1 sum to 2 and give 0.25, 0.25
    // and 0.5.
    const float share = scale * s->mMemoryDur[j];
    if (share >= s->mFreqMul) {
      s->mAmpList[kept] = s->mMemoryAmp[j];
      s->mPhaseList[kept] = share;
      ++kept;
    }
  }
  s->mAmpList[kept] = 0.f;
  // A length of 2 reaches past the end of the period at phase 1, so this entry fills whatever the
  // kept segments leave over with amplitude 0. If none was kept, the whole period is silent.
  s->mPhaseList[kept] = 2.0;
  s->mListLast = kept;
  s->mIndex = -1;
  // The phase left after the wrap is at least 0, so the caller loads the first segment on this
  // same sample, moving mNextAmp into mAmp.
  s->mNextPhase = 0.0;
  s->mNextAmp = s->mAmpList[0];
  // The phase spans a whole period here, so 480 Hz at 48000 Hz gives 0.01, or 100 samples. A new
  // frequency takes effect at the next period.
  s->mSpeed = s->mFreqMul * in(s, 4);
}

}  // namespace

float Gendy_Distribution(int32_t which, float a, float f) {
  if (a > 1.f) a = 1.f;
  // At a = 0 cases 1 to 5 would divide by zero, so the floor is needed.
  if (a < kMinParam) a = kMinParam;
  switch (which) {
    // Dividing by 10a scales the curve to run from −1 at f = 0 through 0 at f = 0.5 towards 1.
    case 1: return ::tanf(::atanf(10.f * a) * (2.f * f - 1.f)) * (1.f / a) * 0.1f;
    case 2: {
      // The factors 0.998 and 0.499 keep b and c off 0 and 1, where the logarithm's argument would
      // be zero or infinite. For a = 1, b starts at 0.001.
      const float b = (f - 0.5f) * k0998 * a + 0.5f;
      const float c = k0499 * a + 0.5f;
      return ::logf((1.f - b) / b) / ::logf((1.f - c) / c);
    }
    // This curve falls as f rises: at f = 0 the logarithm of 0.001 scales to 1, and near f = 1 the
    // result approaches −1. The added 0.001 keeps the logarithm finite.
    case 3: return ::logf(::tanf(kCosh * a * f) / ::tanf(kCosh * a) * k0999 + k0001) * kCoshScale * 2.f - 1.f;
    case 4: return ::sinf((f - 0.5f) * kPi * a) / ::sinf(a * kHalfPi);
    case 5: return ::logf(1.f - f * k0999 * a) / ::logf(1.f - k0999 * a) * 2.f - 1.f;
    // f is ignored, but callers that pass a random draw have already advanced the generator.
    case 6: return 2.f * a - 1.f;
    default: return 2.f * f - 1.f;
  }
}

float Gendy_Mirror(float lower, float upper, float x) {
  if (x >= lower && x <= upper) return x;
  const float r = upper - lower;
  const float r2 = r + r;
  // The reflection repeats every 2r, and fmod keeps the sign of its argument, hence the correction
  // for negatives. Within [−1, 1], 1.5 gives p = 2.5 and 1 − 0.5 = 0.5; −1.5 gives p = −0.5, then
  // 3.5, and 1 − 1.5 = −0.5.
  float p = std::fmod(x - lower, r2);
  if (p < 0.f) p += r2;
  return p <= r ? lower + p : upper - (p - r);
}

void Gendy1_next(Unit* unit, int32_t n) { Gendy_Walk<false>(unit, n); }
void Gendy2_next(Unit* unit, int32_t n) { Gendy_Walk<true>(unit, n); }

void Gendy3_next(Unit* unit, int32_t n) {
  auto* s = static_cast<Gendy3State*>(unit);
  float* out = unit->mOutBuf[0];
  const FirstSamples firsts = FirstSamples::Take(unit);
  double phase = s->mPhase;
  for (int32_t i = 0; i < n; ++i) {
    // The period check precedes the segment check because a new period resets the list position
    // that the segment check reads.
    if (phase >= 1.0) {
      phase -= 1.0;
      Gendy3_NewPeriod(s, firsts);
    }
    if (phase >= s->mNextPhase) {
      // Past the last kept segment the target stays the list's end.
      s->mIndex = s->mIndex < s->mListLast ? s->mIndex + 1 : s->mListLast;
      s->mLastPhase = s->mNextPhase;
      s->mNextPhase += s->mPhaseList[s->mIndex];
      s->mAmp = s->mNextAmp;
      const int32_t next = s->mIndex < s->mListLast ? s->mIndex + 1 : s->mListLast;
      s->mNextAmp = s->mAmpList[next];
      // The reciprocal maps the segment onto t from 0 to 1: a length of 0.25 gives 4, so 0.1 into
      // the segment t is 0.4.
      s->mInterpMult = static_cast<float>(1.0 / (s->mNextPhase - s->mLastPhase));
    }
    const double t = (phase - s->mLastPhase) * s->mInterpMult;
    out[i] = static_cast<float>((1.0 - t) * s->mAmp + t * s->mNextAmp);
    phase += s->mSpeed;
  }
  s->mPhase = phase;
}

void Gendy1_Ctor(Unit* unit) {
  auto* s = static_cast<Gendy1State*>(unit);
  // Cleared ahead of both early returns, so the destructor never reads an uninitialised pointer.
  s->mMemoryAmp = s->mMemoryDur = nullptr;
  if (!Unit_Admit(unit, "Gendy1_Ctor", UnitNeeds{10, 1, 0, false})) return;
  Gendy_Start(s);
  const int32_t size = MemorySize(unit->mInBuf[8][0]);
  s->mMemorySize = size;
  if (!Take(unit, &s->mMemoryAmp, size) || !Take(unit, &s->mMemoryDur, size)) {
    Unit_AllocFailed(unit, "Gendy1_Ctor");
    return;
  }
  TausRandom* g = unit->mParent->mRGen;
  for (int32_t j = 0; j < size; ++j) {
    s->mMemoryAmp[j] = 2.f * TausRandom_NextUnit(g) - 1.f;
    s->mMemoryDur[j] = TausRandom_NextUnit(g);
  }
  unit->mCalcFunc = &Gendy1_next;
  // The first output is set directly instead of running the walk, so construction moves no
  // breakpoint.
  unit->mOutBuf[0][0] = 0.f;
}

void Gendy2_Ctor(Unit* unit) {
  auto* s = static_cast<Gendy2State*>(unit);
  s->mMemoryAmp = s->mMemoryDur = s->mMemoryAmpStep = s->mMemoryDurStep = nullptr;
  if (!Unit_Admit(unit, "Gendy2_Ctor", UnitNeeds{12, 1, 0, false})) return;
  Gendy_Start(s);
  const int32_t size = MemorySize(unit->mInBuf[8][0]);
  s->mMemorySize = size;
  if (!Take(unit, &s->mMemoryAmp, size) || !Take(unit, &s->mMemoryAmpStep, size) || !Take(unit, &s->mMemoryDur, size) ||
      !Take(unit, &s->mMemoryDurStep, size)) {
    Unit_AllocFailed(unit, "Gendy2_Ctor");
    return;
  }
  TausRandom* g = unit->mParent->mRGen;
  for (int32_t j = 0; j < size; ++j) {
    s->mMemoryAmp[j] = 2.f * TausRandom_NextUnit(g) - 1.f;
    s->mMemoryDur[j] = TausRandom_NextUnit(g);
    // Steps start in [−1, 1) like the amplitudes. Each breakpoint takes four draws in this order.
    s->mMemoryAmpStep[j] = 2.f * TausRandom_NextUnit(g) - 1.f;
    s->mMemoryDurStep[j] = 2.f * TausRandom_NextUnit(g) - 1.f;
  }
  unit->mCalcFunc = &Gendy2_next;
  unit->mOutBuf[0][0] = 0.f;
}

void Gendy3_Ctor(Unit* unit) {
  auto* s = static_cast<Gendy3State*>(unit);
  s->mMemoryAmp = s->mMemoryDur = s->mAmpList = nullptr;
  s->mPhaseList = nullptr;
  if (!Unit_Admit(unit, "Gendy3_Ctor", UnitNeeds{9, 1, 0, false})) return;
  s->mPhase = 1.0;
  s->mFreqMul = static_cast<float>(unit->mRate->mSampleDur);
  s->mSpeed = 100.f;
  s->mAmp = s->mNextAmp = 0.f;
  s->mNextPhase = s->mLastPhase = 0.0;
  s->mInterpMult = 1.f;
  s->mIndex = 0;
  s->mListLast = 0;
  const int32_t size = MemorySize(unit->mInBuf[7][0]);
  s->mMemorySize = size;
  // Every breakpoint may be kept, and the closing entry needs one more place. Adding in 64 bits
  // keeps the largest int32 size from overflowing.
  const int64_t listSize = int64_t{size} + 1;
  if (!Take(unit, &s->mMemoryAmp, size) || !Take(unit, &s->mMemoryDur, size) || !Take(unit, &s->mPhaseList, listSize) ||
      !Take(unit, &s->mAmpList, listSize)) {
    Unit_AllocFailed(unit, "Gendy3_Ctor");
    return;
  }
  TausRandom* g = unit->mParent->mRGen;
  for (int32_t j = 0; j < size; ++j) {
    s->mMemoryAmp[j] = 2.f * TausRandom_NextUnit(g) - 1.f;
    s->mMemoryDur[j] = TausRandom_NextUnit(g);
    // The first period rewrites the list before it is read, but this draw still advances the
    // shared generator, so removing it would change later random values.
    s->mAmpList[j] = 2.f * TausRandom_NextUnit(g) - 1.f;
    s->mPhaseList[j] = 1.0;
  }
  s->mAmpList[size] = 0.f;
  s->mPhaseList[size] = 2.0;
  s->mMemoryAmp[0] = 0.f;
  unit->mCalcFunc = &Gendy3_next;
  unit->mOutBuf[0][0] = 0.f;
}

void Gendy1_Dtor(Unit* unit) {
  auto* s = static_cast<Gendy1State*>(unit);
  Give(unit, s->mMemoryAmp);
  Give(unit, s->mMemoryDur);
}

void Gendy2_Dtor(Unit* unit) {
  auto* s = static_cast<Gendy2State*>(unit);
  // Gendy2State derives from Gendy1State, so the base destructor can release the two arrays they
  // have in common.
  Gendy1_Dtor(unit);
  Give(unit, s->mMemoryAmpStep);
  Give(unit, s->mMemoryDurStep);
}

void Gendy3_Dtor(Unit* unit) {
  auto* s = static_cast<Gendy3State*>(unit);
  Give(unit, s->mMemoryAmp);
  Give(unit, s->mMemoryDur);
  Give(unit, s->mPhaseList);
  Give(unit, s->mAmpList);
}

void GendyUnits_Load(PluginInterface* table) {
  // Take and Give fetch the interface from here, so it is set before the units are registered and
  // can be constructed.
  UnitInterface_Set(table);
  static constexpr UnitRow kRows[] = {
      {"Gendy1", "Gendy1_Ctor", sizeof(Gendy1State), Gendy1_Ctor, {10, 1}, Gendy1_Dtor},
      {"Gendy2", "Gendy2_Ctor", sizeof(Gendy2State), Gendy2_Ctor, {12, 1}, Gendy2_Dtor},
      {"Gendy3", "Gendy3_Ctor", sizeof(Gendy3State), Gendy3_Ctor, {9, 1}, Gendy3_Dtor},
  };
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
