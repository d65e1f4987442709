#include "ugens/osc/lookup_units.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_interface.h"
#include "ugens/osc/osc_shared.h"

namespace orvane::oscillators {

namespace {

// ---------------------------------------------------------------------------
// The driver of the buffer units

// The three forms: one sample, a value per sample of an audio-rate input 1,
// one value written to the whole block.
enum LookupForm { kOneSample, kPerSample, kPerBlock };

struct Table {
  const float* data;
  int32_t size;  // samples, at least the rule's kMinSamples
};

inline int64_t Clip(int64_t i, int64_t lo, int64_t hi) { return i < lo ? lo : i > hi ? hi : i; }
// i modulo m in [0, m); m > 0.
inline int64_t Modulo(int64_t i, int64_t m) {
  const int64_t r = i % m;
  return r < 0 ? r + m : r;
}

// Resolves input 0 when it changed; the table, or false when the buffer has
// none a rule can read.
template <class State>
bool Lookup_Table(State* unit, int32_t minSamples, Table* table) {
  const float number = In0(unit, 0);
  if (!(number == unit->mBufNum)) {
    unit->mBuf = Unit_FindBuffer(unit, number);
    unit->mBufNum = number;
  }
  const SoundBuffer* buf = unit->mBuf;
  if (!buf || !buf->mData || buf->mSamples < minSamples) return false;
  *table = {buf->mData, buf->mSamples};
  return true;
}

// A rule has a State, kMinSamples, and Value<Form>(unit, table, x); rules
// whose block form is not one value for the block add PerBlock.
template <class Rule>
concept HasBlockForm = requires(typename Rule::State* u, const Table& t, float* out, int32_t n, float x) {
  Rule::PerBlock(u, t, out, n, x);
};

template <class Rule, LookupForm Form>
void Lookup_next(Unit* u, int32_t n) {
  auto* unit = static_cast<typename Rule::State*>(u);
  n = SamplesToWrite(u, n);
  Table t;
  if (!Lookup_Table(unit, Rule::kMinSamples, &t)) {
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return;
  }
  float* out = Out(unit);
  if constexpr (Form == kOneSample) {
    out[0] = Rule::template Value<Form>(unit, t, In0(unit, 1));
  } else if constexpr (Form == kPerSample) {
    const float* in = In(unit, 1);
    for (int32_t k = 0; k < n; ++k) out[k] = Rule::template Value<Form>(unit, t, in[k]);
  } else if constexpr (HasBlockForm<Rule>) {
    Rule::PerBlock(unit, t, out, n, In0(unit, 1));
  } else {
    const float v = Rule::template Value<Form>(unit, t, In0(unit, 1));
    for (int32_t k = 0; k < n; ++k) out[k] = v;
  }
}

// Constructor of every buffer unit: the buffer to be resolved, the unit's own
// setup, the form by block length and input 1's rate, the first sample.
template <class Rule>
void Lookup_Ctor(Unit* u) {
  auto* unit = static_cast<typename Rule::State*>(u);
  unit->mBuf = nullptr;
  unit->mBufNum = std::numeric_limits<float>::quiet_NaN();
  if constexpr (requires { Rule::Setup(unit); }) Rule::Setup(unit);
  if (unit->mBlockLength == 1)
    unit->mCalcFunc = Lookup_next<Rule, kOneSample>;
  else if (IsAudioInput(unit, 1))
    unit->mCalcFunc = Lookup_next<Rule, kPerSample>;
  else
    unit->mCalcFunc = Lookup_next<Rule, kPerBlock>;
  Lookup_next<Rule, kOneSample>(unit, 1);
}

// ---------------------------------------------------------------------------
// Value rules

// T[trunc(x)], clipped to the table.
struct IndexRule {
  using State = BufferLookup;
  static constexpr int32_t kMinSamples = 1;
  template <LookupForm>
  static float Value(State*, const Table& t, float x) {
    return t.data[Clip(truncToInt32(x), 0, t.size - 1)];
  }
};

// Linear between T[i] and T[i + 1], both clipped.
struct IndexLRule {
  using State = BufferLookup;
  static constexpr int32_t kMinSamples = 1;
  template <LookupForm>
  static float Value(State*, const Table& t, float x) {
    const int64_t i = Clip(truncToInt32(x), 0, t.size - 1);
    const int64_t j = Clip(i + 1, 0, t.size - 1);
    const float f = x - std::floor(x);
    return t.data[i] + (t.data[j] - t.data[i]) * f;
  }
};

// trunc(x) folded back and forth over the table.
struct FoldIndexRule {
  using State = BufferLookup;
  static constexpr int32_t kMinSamples = 1;
  template <LookupForm>
  static float Value(State*, const Table& t, float x) {
    const int64_t m = 2 * int64_t{t.size} - 2;
    int64_t i = m == 0 ? 0 : Modulo(truncToInt32(x), m);
    if (i > t.size - 1) i = m - i;
    return t.data[i];
  }
};

// The index wrapped around the table: floored in the one-sample form,
// truncated in the others.
struct WrapIndexRule {
  using State = BufferLookup;
  static constexpr int32_t kMinSamples = 1;
  template <LookupForm Form>
  static float Value(State*, const Table& t, float x) {
    const int32_t i = Form == kOneSample ? floorToInt32(x) : truncToInt32(x);
    return t.data[Modulo(i, t.size)];
  }
};

// Scale degree floor(x) to a key: the table holds one octave of steps, each
// octave beyond adds the octave size.
struct DegreeToKeyRule {
  using State = DegreeToKey;
  static constexpr int32_t kMinSamples = 1;
  static void Setup(State* unit) {
    unit->mOctave = truncToInt32(In0(unit, 2));
    unit->mPrevIndex = std::numeric_limits<int32_t>::max();
    unit->mPrevKey = 0.f;
  }
  template <LookupForm>
  static float Value(State* unit, const Table& t, float x) {
    const int32_t i = floorToInt32(x);
    if (i == unit->mPrevIndex) return unit->mPrevKey;
    const int64_t n = t.size;
    int64_t octaves = 0, key = i;
    if (i < 0) {
      octaves = (int64_t{i} + 1) / n - 1;
      key = i - octaves * n;
    } else if (i > n - 1) {
      octaves = i / n;
      key = i % n;
    }
    const float v = t.data[key] + static_cast<float>(int64_t{unit->mOctave} * octaves);
    unit->mPrevIndex = i;
    unit->mPrevKey = v;
    return v;
  }
};

// The first index holding exactly x, or -1.
struct DetectIndexRule {
  using State = DetectIndex;
  static constexpr int32_t kMinSamples = 1;
  static void Setup(State* unit) {
    unit->mPrevOut = -1.f;
    unit->mPrevIn = std::numeric_limits<float>::quiet_NaN();
  }
  template <LookupForm>
  static float Value(State* unit, const Table& t, float x) {
    if (x == unit->mPrevIn) return unit->mPrevOut;
    float found = -1.f;
    for (int32_t i = 0; i < t.size; ++i) {
      if (t.data[i] == x) {
        found = static_cast<float>(i);
        break;
      }
    }
    unit->mPrevIn = x;
    unit->mPrevOut = found;
    return found;
  }
};

// The fractional index at which x lies in an ascending table.
struct IndexInBetweenRule {
  using State = BufferLookup;
  static constexpr int32_t kMinSamples = 1;
  template <LookupForm>
  static float Value(State*, const Table& t, float x) {
    for (int32_t i = 0; i < t.size; ++i) {
      if (t.data[i] > x) {
        if (i == 0) return 0.f;
        const float below = t.data[i - 1];
        return (x - below) / (t.data[i] - below) + static_cast<float>(i) - 1.f;
      }
    }
    return static_cast<float>(t.size - 1);
  }
};

// The table as a wavetable of size / 2 points covering inputs from -1 to 1.
// A table of one sample has no point and is silent; an odd last sample is no
// point's; a NaN input reads point 0.
float Shaper_Lookup(const Table& t, float x) {
  const int32_t points = t.size / 2;
  const float h = static_cast<float>(points) * 0.5f;
  // The largest position below the last point's end. For tables of
  // thousands of points points - 0.001 rounds up to points in single
  // precision: take the float just below it then.
  float z = static_cast<float>(points - 0.001);
  if (z >= static_cast<float>(points)) z = std::nextafter(static_cast<float>(points), 0.f);
  float v = x * h + h;
  if (!(v >= 0.f)) v = 0.f;
  if (v > z) v = z;
  int32_t i = truncToInt32(v);
  if (i > points - 1) i = points - 1;
  return t.data[2 * i] + (v - static_cast<float>(i) + 1.f) * t.data[2 * i + 1];
}

struct ShaperRule {
  using State = Shaper;
  static constexpr int32_t kMinSamples = 2;
  static void Setup(State* unit) { unit->mPrevIn = In0(unit, 1); }
  template <LookupForm>
  static float Value(State*, const Table& t, float x) {
    return Shaper_Lookup(t, x);
  }
  // A new input value is approached linearly over the block.
  static void PerBlock(State* unit, const Table& t, float* out, int32_t n, float x) {
    const float last = unit->mPrevIn;
    if (x == last) {
      const float v = Shaper_Lookup(t, x);
      for (int32_t k = 0; k < n; ++k) out[k] = v;
      return;
    }
    const float slope = static_cast<float>(static_cast<double>(x - last) * unit->mRate->mSlopeFactor);
    float r = last;
    for (int32_t k = 0; k < n; ++k) {
      out[k] = Shaper_Lookup(t, r);
      r += slope;
    }
    unit->mPrevIn = x;
  }
};

// ---------------------------------------------------------------------------
// Select: input clip(trunc(selector) + 1, 1, m - 1). A choice that is not
// audio rate holds one value, which stands for the whole block.

inline uint32_t Select_Choice(const Unit* unit, float selector) {
  return static_cast<uint32_t>(Clip(int64_t{truncToInt32(selector)} + 1, 1, int64_t{unit->mNumInputs} - 1));
}

void Select_next_1(Unit* unit, int32_t /*n*/) { Out(unit)[0] = In0(unit, Select_Choice(unit, In0(unit, 0))); }

void Select_next_a(Unit* unit, int32_t n) {
  n = SamplesToWrite(unit, n);
  const float* selector = In(unit, 0);
  float* out = Out(unit);
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t i = Select_Choice(unit, selector[k]);
    out[k] = In(unit, i)[static_cast<uint32_t>(k) * InStride(unit, i)];
  }
}

void Select_next_k(Unit* unit, int32_t n) {
  n = SamplesToWrite(unit, n);
  const uint32_t i = Select_Choice(unit, In0(unit, 0));
  float* out = Out(unit);
  if (IsAudioInput(unit, i)) {
    std::memmove(out, In(unit, i), sizeof(float) * static_cast<size_t>(n));
  } else {
    const float v = In0(unit, i);
    for (int32_t k = 0; k < n; ++k) out[k] = v;
  }
}

// ---------------------------------------------------------------------------
// TWindex

// Draws an index from the weights (inputs 2 on): the first whose running sum
// reaches a random value below the weight sum; the input count when none
// does. The weights as the call found them: a trigger comes in the middle of
// a block, after the output may have overwritten a shared input.
int32_t TWindex_Choose(TWindex* unit, const FirstSamples& in) {
  const uint32_t weights = unit->mNumInputs - 2;
  if (unit->mSum < 0.f) {
    float sum = 1.f;
    if (in(unit, 1) == 1.f) {
      sum = 0.f;
      for (uint32_t j = 0; j < weights; ++j) sum += in(unit, 2 + j);
    }
    unit->mSum = sum;
  }
  const float r = TausRandom_NextUnit(unit->mParent->mRGen) * unit->mSum;
  float running = 0.f;
  for (uint32_t j = 0; j < weights; ++j) {
    running += in(unit, 2 + j);
    if (r <= running) return static_cast<int32_t>(j);
  }
  return static_cast<int32_t>(unit->mNumInputs);
}

void TWindex_next_k(Unit* u, int32_t n) {
  TWindex* unit = static_cast<TWindex*>(u);
  n = SamplesToWrite(u, n);
  unit->mSum = -1.f;
  const float trig = In0(unit, 0);
  if (trig > 0.f && unit->mTrig <= 0.f) unit->mIndex = TWindex_Choose(unit, FirstSamples::Take(unit));
  const float index = static_cast<float>(unit->mIndex);
  float* out = Out(unit);
  for (int32_t k = 0; k < n; ++k) out[k] = index;
  unit->mTrig = trig;
}

void TWindex_next_a(Unit* u, int32_t n) {
  TWindex* unit = static_cast<TWindex*>(u);
  n = SamplesToWrite(u, n);
  unit->mSum = -1.f;
  const float* trig = In(unit, 0);
  const FirstSamples firsts = FirstSamples::Take(unit);
  float* out = Out(unit);
  float prev = unit->mTrig;
  for (int32_t k = 0; k < n; ++k) {
    const float t = trig[k];
    if (t > 0.f && prev <= 0.f) unit->mIndex = TWindex_Choose(unit, firsts);
    out[k] = static_cast<float>(unit->mIndex);
    prev = t;
  }
  unit->mTrig = prev;
}

}  // namespace

void Index_Ctor(Unit* unit) { Lookup_Ctor<IndexRule>(unit); }
void IndexL_Ctor(Unit* unit) { Lookup_Ctor<IndexLRule>(unit); }
void FoldIndex_Ctor(Unit* unit) { Lookup_Ctor<FoldIndexRule>(unit); }
void WrapIndex_Ctor(Unit* unit) { Lookup_Ctor<WrapIndexRule>(unit); }
void DegreeToKey_Ctor(Unit* unit) { Lookup_Ctor<DegreeToKeyRule>(unit); }
void DetectIndex_Ctor(Unit* unit) { Lookup_Ctor<DetectIndexRule>(unit); }
void IndexInBetween_Ctor(Unit* unit) { Lookup_Ctor<IndexInBetweenRule>(unit); }
void Shaper_Ctor(Unit* unit) { Lookup_Ctor<ShaperRule>(unit); }

void Select_Ctor(Unit* unit) {
  if (unit->mBlockLength == 1)
    unit->mCalcFunc = Select_next_1;
  else if (IsAudioInput(unit, 0))
    unit->mCalcFunc = Select_next_a;
  else
    unit->mCalcFunc = Select_next_k;
  Select_next_1(unit, 1);
}

void TWindex_Ctor(Unit* u) {
  TWindex* unit = static_cast<TWindex*>(u);
  unit->mCalcFunc = IsAudioInput(unit, 0) ? TWindex_next_a : TWindex_next_k;
  unit->mSum = -1.f;
  unit->mIndex = TWindex_Choose(unit, FirstSamples::Take(unit));
  Out(unit)[0] = static_cast<float>(unit->mIndex);
  unit->mTrig = 1.f;
}

}  // namespace orvane::oscillators
