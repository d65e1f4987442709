#include "ugens/io/bus_out_units.h"

#include <cstring>

#include "server/plugin_interface.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"

namespace orvane::io {

namespace {

// Every channel of a writer that lies within the buses (its signals from
// input `firstSignal` on): visit(bus, in, stamp). At control rate `bus`
// points at the channel's value and `in` at the input's one value.
template <bool Audio, class Visit>
inline void Writer_EachChannel(BusUnitState* unit, uint32_t firstSignal, Visit visit) {
  const uint32_t channels = unit->mNumInputs - firstSignal;
  for (uint32_t i = 0; i < channels; ++i) {
    if (!(Audio ? AudioChannelInRange(unit, i) : ControlChannelInRange(unit, i))) continue;
    float* bus = Audio ? AudioChannel(unit, i) : unit->mBus + i;
    visit(bus, static_cast<const float*>(unit->mInBuf[firstSignal + i]), unit->mTouched[i]);
  }
}

// The same for writers of whole blocks: write(bus, in, written), with
// `written` telling whether an earlier unit wrote the channel in this block;
// the channel is then stamped as written.
template <bool Audio, class Write>
inline void Output_EachChannel(BusUnitState* unit, uint32_t firstSignal, Write write) {
  const int32_t C = unit->mWorld->mBlockCount;
  Writer_EachChannel<Audio>(unit, firstSignal, [&](float* bus, const float* x, int32_t& stamp) {
    write(bus, x, stamp == C);
    stamp = C;
  });
}

// The passes of a synth in sub-blocks against the World's block: f synth
// samples per world sample, m world samples per pass, k the pass.
struct OutSubBlock {
  double f;
  int32_t m;
  int32_t k;
};

OutSubBlock OutSub(const Unit* unit, int32_t n) {
  OutSubBlock s;
  s.f = unit->mRate->mSampleRate / unit->mWorld->mSampleRate;
  s.m = truncToInt32(static_cast<double>(n) / s.f);
  s.k = unit->mParent->mSubBlockIndex;
  return s;
}

// Samples j < m of a pass land at world sample k * m + j (held inside the
// block) and read synth sample int(j * f) (held inside the pass). An
// upsampled synth's output is decimated, without filtering.
inline int32_t OutWorldIndex(const OutSubBlock& s, int32_t j, int32_t blockSize) {
  const int64_t i = int64_t{s.k} * s.m + j;
  return i < blockSize ? static_cast<int32_t>(i) : -1;
}

inline int32_t OutSynthIndex(const OutSubBlock& s, int32_t j, int32_t n) {
  const int32_t i = truncToInt32(static_cast<double>(j) * s.f);
  return (i >= 0 && i < n) ? i : n - 1;
}

// visit(world index, synth index) for each sample of the pass that lands
// inside the block.
template <class Visit>
inline void OutSub_EachSample(const OutSubBlock& s, int32_t n, int32_t blockSize, Visit visit) {
  for (int32_t j = 0; j < s.m; ++j) {
    const int32_t at = OutWorldIndex(s, j, blockSize);
    if (at < 0) break;
    visit(at, OutSynthIndex(s, j, n));
  }
}

// In the first pass of a block, a channel no earlier unit wrote is cleared
// and stamped, so that every pass can mix into it.
inline void OutSub_Claim(float* bus, int32_t& stamp, const OutSubBlock& s, const World* w) {
  if (s.k == 0 && stamp != w->mBlockCount) {
    stamp = w->mBlockCount;
    ZeroBlock(bus, w->mBlockSize);
  }
}

// Each pass writes its place in the block, replacing what is there; nothing
// is cleared.
void OutSub_Replace(BusUnitState* unit, uint32_t firstSignal, const OutSubBlock& s, int32_t n) {
  const World* w = unit->mWorld;
  Writer_EachChannel<true>(unit, firstSignal, [&](float* bus, const float* x, int32_t& stamp) {
    OutSub_EachSample(s, n, w->mBlockSize, [&](int32_t at, int32_t from) { bus[at] = x[from]; });
    stamp = w->mBlockCount;
  });
}

// --- Out --------------------------------------------------------------------------

template <BlockForm Form>
void Out_Audio(Unit* u, int32_t n) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, true, unit->mNumInputs - 1);
  Output_EachChannel<true>(unit, 1, [n](float* bus, const float* x, bool written) {
    if (written)
      Form_Accumulate<Form>(bus, x, n);
    else
      Form_Copy<Form>(bus, x, n);
  });
}

constexpr UnitCalcFunc Out_next_a = Out_Audio<kFormAny>;
constexpr UnitCalcFunc Out_next_a_simd = Out_Audio<kFormVector>;
constexpr UnitCalcFunc Out_next_a_simd64 = Out_Audio<kForm64>;

// The 64-sample form with eight-float moves, compiled whole for processors
// that have them.
__attribute__((target("avx2"), flatten)) void Out_next_a_simd64_avx2(Unit* unit, int32_t n) {
  Out_Audio<kFormWide64>(unit, n);
}

// The first pass of a block clears the channels no earlier unit wrote; every
// pass then adds its samples at its place in the block.
void Out_next_a_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, true, unit->mNumInputs - 1);
  const World* w = unit->mWorld;
  const OutSubBlock s = OutSub(unit, n);
  Writer_EachChannel<true>(unit, 1, [&](float* bus, const float* x, int32_t& stamp) {
    OutSub_Claim(bus, stamp, s, w);
    OutSub_EachSample(s, n, w->mBlockSize, [&](int32_t at, int32_t from) { bus[at] += x[from]; });
  });
}

void Out_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, false, unit->mNumInputs - 1);
  Output_EachChannel<false>(unit, 1,
                            [](float* bus, const float* x, bool written) { *bus = written ? *bus + x[0] : x[0]; });
}

constexpr UnitCalcFunc Out_next_k_sub = FirstPassOnly<Out_next_k>;

// --- ReplaceOut -------------------------------------------------------------------

template <BlockForm Form>
void ReplaceOut_Audio(Unit* u, int32_t n) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, true, unit->mNumInputs - 1);
  Output_EachChannel<true>(unit, 1, [n](float* bus, const float* x, bool) { Form_Copy<Form>(bus, x, n); });
}

constexpr UnitCalcFunc ReplaceOut_next_a = ReplaceOut_Audio<kFormAny>;
constexpr UnitCalcFunc ReplaceOut_next_a_simd = ReplaceOut_Audio<kFormVector>;
constexpr UnitCalcFunc ReplaceOut_next_a_simd64 = ReplaceOut_Audio<kForm64>;

void ReplaceOut_next_a_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, true, unit->mNumInputs - 1);
  OutSub_Replace(unit, 1, OutSub(unit, n), n);
}

void ReplaceOut_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, false, unit->mNumInputs - 1);
  Output_EachChannel<false>(unit, 1, [](float* bus, const float* x, bool) { *bus = x[0]; });
}

constexpr UnitCalcFunc ReplaceOut_next_k_sub = FirstPassOnly<ReplaceOut_next_k>;

// --- XOut -------------------------------------------------------------------------
//
// The two forms keep two formulas for mixing into a bus already written:
// the plain form computes (in - bus) l + bus, the vector form
// bus (1 - l) + in l with the mixing kernels. They agree to a few roundings,
// not to the bit. Onto an unwritten bus both compute l in.

// The level ramps from p by d per sample.
template <BlockForm Form>
inline void XOut_Fade(float* bus, const float* x, float p, float d, bool written, int32_t n) {
  if constexpr (Form == kFormVector) {
    if (written)
      Vec_MixRamped(bus, bus, Ramp{1.f - p, -d}, x, Ramp{p, d}, n);
    else
      Vec_MulRamp(bus, x, Ramp{p, d}, n);
  } else {
    float level = p;
    if (written) {
      for (int32_t j = 0; j < n; ++j) {
        bus[j] = (x[j] - bus[j]) * level + bus[j];
        level += d;
      }
    } else {
      for (int32_t j = 0; j < n; ++j) {
        bus[j] = level * x[j];
        level += d;
      }
    }
  }
}

// A constant level l.
template <BlockForm Form>
inline void XOut_Mix(float* bus, const float* x, float l, bool written, int32_t n) {
  if constexpr (Form == kFormVector) {
    if (written)
      Vec_MixScaled(bus, bus, 1.f - l, x, l, n);
    else
      Vec_MulScalar(bus, x, l, n);
  } else {
    if (written) {
      for (int32_t j = 0; j < n; ++j) bus[j] = (x[j] - bus[j]) * l + bus[j];
    } else {
      for (int32_t j = 0; j < n; ++j) bus[j] = l * x[j];
    }
  }
}

// Form kFormAny or kFormVector. A constant level of 1 copies; of 0 it leaves
// the bus untouched and unstamped.
template <BlockForm Form>
void XOut_Audio(Unit* u, int32_t n) {
  auto* unit = static_cast<XOutState*>(u);
  Bus_Track(unit, true, unit->mNumInputs - 2);
  const float l = unit->mInBuf[1][0];
  const float p = unit->mPrevLevel;
  if (l != p) {
    const float d = static_cast<float>(unit->mRate->mSlopeFactor) * (l - p);
    Output_EachChannel<true>(
        unit, 2, [=](float* bus, const float* x, bool written) { XOut_Fade<Form>(bus, x, p, d, written, n); });
  } else if (l == 1.f) {
    Output_EachChannel<true>(unit, 2, [n](float* bus, const float* x, bool) { Form_Copy<Form>(bus, x, n); });
  } else if (l != 0.f) {
    Output_EachChannel<true>(unit, 2,
                             [=](float* bus, const float* x, bool written) { XOut_Mix<Form>(bus, x, l, written, n); });
  }
  unit->mPrevLevel = l;
}

constexpr UnitCalcFunc XOut_next_a = XOut_Audio<kFormAny>;
constexpr UnitCalcFunc XOut_next_a_simd = XOut_Audio<kFormVector>;

// In passes every level but a constant 0 or 1 mixes as (in - bus) l + bus,
// into a block the first pass cleared when no earlier unit wrote it.
void XOut_next_a_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<XOutState*>(u);
  Bus_Track(unit, true, unit->mNumInputs - 2);
  const World* w = unit->mWorld;
  const OutSubBlock s = OutSub(unit, n);
  const float l = unit->mInBuf[1][0];
  const float p = unit->mPrevLevel;
  if (l == p && l == 1.f) {
    OutSub_Replace(unit, 2, s, n);
  } else if (!(l == p && l == 0.f)) {
    const bool ramp = l != p;
    const float step = ramp ? static_cast<float>(unit->mRate->mSlopeFactor * (l - p) * s.f) : 0.f;
    Writer_EachChannel<true>(unit, 2, [&](float* bus, const float* x, int32_t& stamp) {
      OutSub_Claim(bus, stamp, s, w);
      float level = ramp ? p : l;
      OutSub_EachSample(s, n, w->mBlockSize, [&](int32_t at, int32_t from) {
        bus[at] = (x[from] - bus[at]) * level + bus[at];
        if (ramp) level += step;
      });
    });
  }
  unit->mPrevLevel = l;
}

// No special cases for the levels 0 and 1 at control rate.
void XOut_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<XOutState*>(u);
  Bus_Track(unit, false, unit->mNumInputs - 2);
  const float l = unit->mInBuf[1][0];
  Output_EachChannel<false>(
      unit, 2, [l](float* bus, const float* x, bool written) { *bus = written ? (x[0] - *bus) * l + *bus : l * x[0]; });
}

constexpr UnitCalcFunc XOut_next_k_sub = FirstPassOnly<XOut_next_k>;

// --- OffsetOut --------------------------------------------------------------------

void OffsetOut_next(Unit* u, int32_t n) {
  auto* unit = static_cast<OffsetOutState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  const int32_t o = unit->mOffset;
  const size_t rest = static_cast<size_t>(n - o);
  for (uint32_t i = 0; i < channels; ++i) {
    const float* x = unit->mInBuf[i + 1];
    float* saved = unit->mSaved ? unit->mSaved + size_t{i} * size_t(o) : nullptr;
    if (AudioChannelInRange(unit, i)) {
      float* bus = AudioChannel(unit, i);
      if (unit->mTouched[i] == C) {
        if (!unit->mFirst && saved)
          for (int32_t j = 0; j < o; ++j) bus[j] += saved[j];
        for (size_t j = 0; j < rest; ++j) bus[size_t(o) + j] += x[j];
      } else {
        if (o > 0) {
          if (unit->mFirst || !saved)
            ZeroBlock(bus, o);
          else
            std::memcpy(bus, saved, sizeof(float) * size_t(o));
        }
        std::memcpy(bus + o, x, sizeof(float) * rest);
        unit->mTouched[i] = C;
      }
    }
    if (saved) std::memcpy(saved, x + rest, sizeof(float) * size_t(o));
  }
  unit->mFirst = false;
}

void OffsetOut_next_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<OffsetOutState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const int32_t N = w->mBlockSize;
  const int32_t o = unit->mOffset;
  const OutSubBlock s = OutSub(unit, n);
  for (uint32_t i = 0; i < channels; ++i) {
    const float* x = unit->mInBuf[i + 1];
    float* saved = unit->mSaved ? unit->mSaved + size_t{i} * size_t(o) : nullptr;
    const bool inRange = AudioChannelInRange(unit, i);
    float* bus = inRange ? AudioChannel(unit, i) : nullptr;
    if (inRange && s.k == 0) {
      if (unit->mTouched[i] != C) {
        for (int32_t j = 0; j < o; ++j) bus[j] = (unit->mFirst || !saved) ? 0.f : saved[j];
        ZeroBlock(bus + o, N - o);
        unit->mTouched[i] = C;
      } else if (!unit->mFirst && saved) {
        for (int32_t j = 0; j < o; ++j) bus[j] += saved[j];
      }
    }
    // Positions past the block go to the part saved for the next one.
    for (int32_t j = 0; j < s.m; ++j) {
      const int64_t at = int64_t{o} + int64_t{s.k} * s.m + j;
      const float v = x[OutSynthIndex(s, j, n)];
      if (at < N) {
        if (bus) bus[at] += v;
      } else if (saved && at - N < o) {
        saved[at - N] = v;
      }
    }
  }
  if (s.k == unit->mParent->mSubBlockCount - 1) unit->mFirst = false;
}

// --- SharedOut --------------------------------------------------------------------

void SharedOut_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<SharedBusState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Shared_Track(unit, channels);
  World* w = unit->mWorld;
  if (!w->mSharedControlValues || !unit->mPosition || channels > w->mNumSharedControlValues) return;
  for (uint32_t i = 0; i < channels; ++i) unit->mPosition[i] = unit->mInBuf[i + 1][0];
}

}  // namespace

void Out_Ctor(Unit* u) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Start(unit, IsAudio(unit), -1.f);
  Output_Choose(
      unit,
      {{Out_next_a, Out_next_a_simd, gWideVectors ? Out_next_a_simd64_avx2 : Out_next_a_simd64, Out_next_a_sub},
       Out_next_k,
       Out_next_k_sub},
      1, "Out_Ctor");
}

void ReplaceOut_Ctor(Unit* u) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Start(unit, IsAudio(unit), -1.f);
  Output_Choose(unit,
                {{ReplaceOut_next_a, ReplaceOut_next_a_simd, ReplaceOut_next_a_simd64, ReplaceOut_next_a_sub},
                 ReplaceOut_next_k,
                 ReplaceOut_next_k_sub},
                1, "ReplaceOut_Ctor");
}

void XOut_Ctor(Unit* u) {
  auto* unit = static_cast<XOutState*>(u);
  Bus_Start(unit, IsAudio(unit), -1.f);
  unit->mPrevLevel = unit->mNumInputs > 1 ? unit->mInBuf[1][0] : 0.f;
  // No unrolled form: 64 samples take the vector form.
  Output_Choose(unit, {{XOut_next_a, XOut_next_a_simd, nullptr, XOut_next_a_sub}, XOut_next_k, XOut_next_k_sub}, 2,
                "XOut_Ctor");
}

void OffsetOut_Ctor(Unit* u) {
  auto* unit = static_cast<OffsetOutState*>(u);
  World* w = unit->mWorld;
  Bus_Start(unit, true, -1.f);
  unit->mSaved = nullptr;
  unit->mFirst = true;
  // The offset lies within the block; a stray value is held to it.
  int32_t o = unit->mParent->mSampleOffset;
  if (o < 0) o = 0;
  if (o > w->mBlockSize - 1) o = w->mBlockSize - 1;
  unit->mOffset = o;
  const bool sub = InSubBlocks(unit);
  if (!HasInputs(unit, 1, "OffsetOut_Ctor")) return;
  if (!IsAudio(unit)) {
    // The offset is a position within an audio block.
    Unit_Refuse(unit, "OffsetOut_Ctor", "audio rate only");
    return;
  }
  if (!AudioInputsFrom(unit, 1)) {
    Unit_Refuse(unit, "OffsetOut_Ctor", "signal inputs are not audio rate");
    return;
  }
  unit->mCalcFunc = sub ? OffsetOut_next_sub : OffsetOut_next;
  const uint32_t channels = unit->mNumInputs - 1;
  if (o >= 1 && channels > 0) {
    const size_t count = size_t{channels} * size_t(o);
    unit->mSaved = static_cast<float*>(UnitInterface_Get()->rtAlloc(w, sizeof(float) * count));
    if (!unit->mSaved) {
      Unit_AllocFailed(unit, "OffsetOut_Ctor");
      return;
    }
    std::memset(unit->mSaved, 0, sizeof(float) * count);
  }
}

// A synth freed in the middle of a run still delivers the tail of its last block.
void OffsetOut_Dtor(Unit* u) {
  auto* unit = static_cast<OffsetOutState*>(u);
  if (!unit->mSaved) return;
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const int32_t o = unit->mOffset;
  const uint32_t channels = unit->mNumInputs - 1;
  if (!unit->mFirst) {
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      const float* saved = unit->mSaved + size_t{i} * size_t(o);
      if (unit->mTouched[i] == C) {
        for (int32_t j = 0; j < o; ++j) bus[j] += saved[j];
      } else {
        std::memcpy(bus, saved, sizeof(float) * size_t(o));
        ZeroBlock(bus + o, w->mBlockSize - o);
        unit->mTouched[i] = C;
      }
    }
  }
  UnitInterface_Get()->rtFree(w, unit->mSaved);
  unit->mSaved = nullptr;
}

void SharedOut_Ctor(Unit* u) {
  auto* unit = static_cast<SharedBusState*>(u);
  if (!HasInputs(unit, 1, "SharedOut_Ctor")) return;
  unit->mLastBus = -1.f;
  unit->mPosition = unit->mWorld->mSharedControlValues;
  unit->mCalcFunc = SharedOut_next;
  SharedOut_next(unit, 1);
}

}  // namespace orvane::io
