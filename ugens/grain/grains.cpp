// The grain engine: one body for the four grain units, each kind described
// by what it reads when a grain starts and by the voice that gives its
// signal sample by sample.
#include "ugens/grain/grains.h"

#include <algorithm>
#include <cstddef>

#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"

namespace orvane::grain {

namespace {

constexpr uint32_t kGrainsTrigger = 0;
constexpr uint32_t kGrainsDuration = 1;

// A kind: its input numbers, the names its messages carry, whether an ended
// grain keeps its record for one more block, what it reads before
// (Begin, which may drop the grain) and after (Finish) the duration, and
// its voice.
template <class G>
struct Kind;

template <>
struct Kind<GrainInGrain> {
  using State = GrainInState;
  static constexpr const char* kCtorName = "GrainIn_Ctor";
  static constexpr const char* kAllocName = "GrainIn_next_k";
  static constexpr uint32_t kInputs = 6, kPan = 3, kEnvelope = 4, kMaximum = 5;
  static constexpr bool kHoldsSlot = false;

  // The signal input, sample by sample (a wire below audio rate holds one
  // value for the block).
  struct Voice {
    Signal signal;
    float Next(int32_t j) const { return signal[j]; }
  };
  static bool Begin(State*, GrainInGrain*, int32_t) { return true; }
  static void Finish(State*, GrainInGrain*, int32_t) {}
  static bool MakeVoice(State* s, const GrainInGrain&, Voice* v) {
    v->signal = InputSignal(s, 2);
    return true;
  }
  static void Store(GrainInGrain*, const Voice&) {}
};

template <>
struct Kind<GrainSinGrain> {
  using State = GrainSinState;
  static constexpr const char* kCtorName = "GrainSin_Ctor";
  static constexpr const char* kAllocName = "GrainSin_next_k";
  static constexpr uint32_t kInputs = 6, kPan = 3, kEnvelope = 4, kMaximum = 5;
  static constexpr bool kHoldsSlot = false;

  struct Voice {
    const float* table;
    uint32_t phase;
    uint32_t increment;
    float Next(int32_t) {
      const float v = Grain_Sine(table, phase);
      phase += increment;
      return v;
    }
  };
  static bool Begin(State* s, GrainSinGrain* g, int32_t p) {
    const float frequency = Grain_ReadInput(s, 2, p);
    g->increment = truncToInt32(static_cast<double>(frequency) * s->incrementFactor);
    g->phase = 0;
    return true;
  }
  static void Finish(State*, GrainSinGrain*, int32_t) {}
  static bool MakeVoice(State*, const GrainSinGrain& g, Voice* v) {
    *v = Voice{UnitInterface_Get()->sineWavetable, g.phase, static_cast<uint32_t>(g.increment)};
    return true;
  }
  static void Store(GrainSinGrain* g, const Voice& v) { g->phase = v.phase; }
};

template <>
struct Kind<GrainFMGrain> {
  using State = GrainFMState;
  static constexpr const char* kCtorName = "GrainFM_Ctor";
  static constexpr const char* kAllocName = "GrainFM_next_k";
  static constexpr uint32_t kInputs = 8, kPan = 5, kEnvelope = 6, kMaximum = 7;
  static constexpr bool kHoldsSlot = false;

  // The carrier's increment follows the modulator sample by sample.
  struct Voice {
    const float* table;
    double factor;
    uint32_t carrier;
    uint32_t modulator;
    uint32_t modulatorIncrement;
    float deviation;
    float carrierFrequency;
    float Next(int32_t) {
      const float v = Grain_Sine(table, carrier);
      const float frequency = deviation * Grain_Sine(table, modulator) + carrierFrequency;
      modulator += modulatorIncrement;
      carrier += static_cast<uint32_t>(truncToInt32(static_cast<double>(frequency) * factor));
      return v;
    }
  };
  static bool Begin(State*, GrainFMGrain*, int32_t) { return true; }
  static void Finish(State* s, GrainFMGrain* g, int32_t p) {
    g->carrierFrequency = Grain_ReadInput(s, 2, p);
    const float modulator = Grain_ReadInput(s, 3, p);
    const float index = Grain_ReadInput(s, 4, p);
    g->modulatorIncrement = truncToInt32(static_cast<double>(modulator) * s->incrementFactor);
    g->deviation = index * modulator;
    g->carrierPhase = g->modulatorPhase = 0;
  }
  static bool MakeVoice(State* s, const GrainFMGrain& g, Voice* v) {
    *v = Voice{UnitInterface_Get()->sineWavetable,          s->incrementFactor, g.carrierPhase,    g.modulatorPhase,
               static_cast<uint32_t>(g.modulatorIncrement), g.deviation,        g.carrierFrequency};
    return true;
  }
  static void Store(GrainFMGrain* g, const Voice& v) {
    g->carrierPhase = v.carrier;
    g->modulatorPhase = v.modulator;
  }
};

// The mono buffer a GrainBuf grain names, as a view for this block; none for
// a buffer without data or of another channel count.
const SoundBuffer* MonoBuffer(Unit* unit, int32_t number, BufferView* view) {
  const SoundBuffer* buffer = Grain_FindBuffer(unit, number);
  return delay::Buffer_View(buffer, view) && view->channels == 1 ? buffer : nullptr;
}

template <>
struct Kind<GrainBufGrain> {
  using State = GrainBufState;
  static constexpr const char* kCtorName = "GrainBuf_Ctor";
  static constexpr const char* kAllocName = "GrainBuf_Ctor";
  static constexpr uint32_t kInputs = 9, kPan = 6, kEnvelope = 7, kMaximum = 8;
  // An ended grain stays in its record, silent, for the block after its
  // last sample.
  static constexpr bool kHoldsSlot = true;

  struct Voice {
    BufferView view;
    double position;
    double rate;
    int32_t interpolation;
    float Next(int32_t) {
      const float v = Buffer_ReadLooped(view, &position, interpolation, 0);
      position += rate;
      return v;
    }
  };
  static bool Begin(State* s, GrainBufGrain* g, int32_t p) {
    g->bufferNumber = truncToInt32(Grain_ReadInput(s, 2, p));
    BufferView view;
    const SoundBuffer* buffer = MonoBuffer(s, g->bufferNumber, &view);
    if (!buffer) return false;
    g->rate = Grain_ReadInput(s, 3, p) * Buffer_RateScale(s, buffer);
    const float start = Grain_ReadInput(s, 4, p) * static_cast<float>(view.frames);
    if (!std::isfinite(start)) return false;
    g->position = start;
    return true;
  }
  static void Finish(State* s, GrainBufGrain* g, int32_t p) {
    g->interpolation = truncToInt32(Grain_ReadInput(s, 5, p));
  }
  static bool MakeVoice(State* s, const GrainBufGrain& g, Voice* v) {
    if (!MonoBuffer(s, g.bufferNumber, &v->view)) return false;
    v->position = g.position;
    v->rate = g.rate;
    v->interpolation = g.interpolation;
    return true;
  }
  static void Store(GrainBufGrain* g, const Voice& v) { g->position = v.position; }
};

// `count` samples of grain g from block sample `from`.
template <class G>
void Grain_Render(GrainState<G>* s, G* g, typename Kind<G>::Voice& voice, const EnvelopeTable& table, int32_t from,
                  int32_t count) {
  float* const* out = s->mOutBuf;
  float* second = s->mNumOutputs >= 2 ? out[g->secondChannel] : nullptr;
  Grain_MixEnveloped(voice, &g->envelope, table, out[g->firstChannel], second, g->gain1, g->gain2, from, count);
  Kind<G>::Store(g, voice);
}

// The record at i is replaced by the last sounding one.
template <class G>
void Grain_Remove(GrainState<G>* s, int32_t i) {
  s->grains[i] = s->grains[--s->numActive];
}

// Every sounding grain over the block. A grain whose envelope buffer has no
// data ends the pass: it and the grains after it are silent this block.
template <class G>
void Grain_Play(GrainState<G>* s, int32_t n) {
  using K = Kind<G>;
  for (int32_t i = 0; i < s->numActive;) {
    G* g = &s->grains[i];
    typename K::Voice voice;
    if (!K::MakeVoice(s, *g, &voice)) {
      // GrainBuf's buffer cannot be played now: silent, counting down.
      g->counter -= n;
      if (g->counter <= 0)
        Grain_Remove(s, i);
      else
        ++i;
      continue;
    }
    EnvelopeTable table;
    if (g->envelopeChoice >= 0.f && !Envelope_Table(s->mWorld, g->envelopeChoice, &table)) break;
    const int32_t before = g->counter;
    const int32_t k = std::clamp(before, 0, n);
    Grain_Render(s, g, voice, table, 0, k);
    g->counter = before - k;
    if (K::kHoldsSlot ? before <= 0 : g->counter <= 0)
      Grain_Remove(s, i);
    else
      ++i;
  }
}

// A grain starting at block sample p: its parameters read in the kind's
// order, then its first samples played.
template <class G>
void Grain_Start(GrainState<G>* s, int32_t p, int32_t n) {
  using K = Kind<G>;
  World* world = s->mWorld;
  if (s->numActive + 1 >= s->maxGrains) {
    UnitInterface_Get()->printLog("Too many grains!\n");
    return;
  }
  const float e = Grain_ReadInput(s, K::kEnvelope, p);
  if (e >= static_cast<float>(world->mNumBuffers)) {
    UnitInterface_Get()->printLog("Envelope buffer out of range!\n");
    return;
  }
  EnvelopeTable table;
  if (e >= 0.f && !Envelope_Table(world, e, &table)) return;

  G* g = &s->grains[s->numActive++];
  if (!K::Begin(s, g, p)) {
    --s->numActive;
    return;
  }
  const double c = Grain_Length(static_cast<double>(Grain_ReadInput(s, kGrainsDuration, p)) * s->mRate->mSampleRate);
  g->counter = truncToInt32(c);
  K::Finish(s, g, p);
  g->envelopeChoice = e;
  Envelope_Start(&g->envelope, table, c);
  const float pan = Grain_ReadInput(s, K::kPan, p);
  const GrainPan where = Grain_Pan(pan, static_cast<int32_t>(std::min<uint32_t>(s->mNumOutputs, INT32_MAX)));
  g->firstChannel = where.first;
  g->secondChannel = where.second;
  g->gain1 = where.gain1;
  g->gain2 = where.gain2;

  typename K::Voice voice;
  if (K::MakeVoice(s, *g, &voice)) {
    const int32_t k = std::min(g->counter, n - p);
    Grain_Render(s, g, voice, table, p, k);
    g->counter -= k;
  }
  // Ended within its first block: it is the last record.
  if (g->counter <= 0) --s->numActive;
}

// One block: every output cleared, the sounding grains played, then a grain
// started on each rising edge of the trigger (from <= 0 to > 0): at every
// sample of an audio-rate trigger, else at the block's first sample.
template <class G, bool AudioTrigger>
void Grain_next(Unit* unit, int32_t n) {
  auto* s = static_cast<GrainState<G>*>(unit);
  UnitInterface_Get()->zeroUnitOutputs(unit, n);
  Grain_Play(s, n);
  const float* trigger = unit->mInBuf[kGrainsTrigger];
  const int32_t examined = AudioTrigger ? n : 1;
  float previous = s->previousTrigger;
  for (int32_t i = 0; i < examined; ++i) {
    const float t = trigger[i];
    if (t > 0.f && previous <= 0.f) Grain_Start(s, i, n);
    previous = t;
  }
  s->previousTrigger = previous;
}

template <class G>
void Grain_Ctor(Unit* unit) {
  using K = Kind<G>;
  auto* s = static_cast<GrainState<G>*>(unit);
  // Set before anything can fail: the destructor runs on a refused unit too.
  s->grains = nullptr;
  s->numActive = 0;
  s->maxGrains = 0;
  s->previousTrigger = 0.f;
  s->incrementFactor = 8192.0 * unit->mRate->mSampleDur * 65536.0;
  if (!Unit_Admit(unit, K::kCtorName, UnitNeeds{K::kInputs, 1, 0, false})) return;
  // A maximum of 0 or less (or not a number) allocates nothing; no grain can
  // start then.
  const int32_t maximum = truncToInt32(unit->mInBuf[K::kMaximum][0]);
  if (maximum > 0) {
    void* block = UnitInterface_Get()->rtAlloc(unit->mWorld, static_cast<size_t>(maximum) * sizeof(G));
    if (!block) {
      Unit_AllocFailed(unit, K::kAllocName);
      return;
    }
    s->grains = static_cast<G*>(block);
    s->maxGrains = maximum;
  }
  unit->mCalcFunc =
      unit->mInput[kGrainsTrigger]->mCalcRate == kCalcRate_Audio ? Grain_next<G, true> : Grain_next<G, false>;
  Grain_next<G, false>(unit, 1);
}

template <class G>
void Grain_Dtor(Unit* unit) {
  auto* s = static_cast<GrainState<G>*>(unit);
  UnitInterface_Get()->rtFree(unit->mWorld, s->grains);
}

}  // namespace

void GrainIn_Ctor(Unit* unit) { Grain_Ctor<GrainInGrain>(unit); }
void GrainSin_Ctor(Unit* unit) { Grain_Ctor<GrainSinGrain>(unit); }
void GrainFM_Ctor(Unit* unit) { Grain_Ctor<GrainFMGrain>(unit); }
void GrainBuf_Ctor(Unit* unit) { Grain_Ctor<GrainBufGrain>(unit); }

void GrainIn_Dtor(Unit* unit) { Grain_Dtor<GrainInGrain>(unit); }
void GrainSin_Dtor(Unit* unit) { Grain_Dtor<GrainSinGrain>(unit); }
void GrainFM_Dtor(Unit* unit) { Grain_Dtor<GrainFMGrain>(unit); }
void GrainBuf_Dtor(Unit* unit) { Grain_Dtor<GrainBufGrain>(unit); }

}  // namespace orvane::grain
