/*
 * Gives a synth a private bus that lives in memory owned by its "LocalIn", where "LocalOut" finds
 * it through the synth's slot for the rate. Both sides number the current block or pass with
 * LocalSerial. A write stamps its channel with that number, and a read accepts the channel when
 * LocalFresh finds the stamp current or one behind. The "LocalIn" has to be constructed before a
 * "LocalOut" runs, or the write finds no bus and does nothing.
 */
#include "ugens/io/local_bus_units.h"

#include <cstring>

#include "server/plugin_interface.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/io/io_shared.h"

namespace orvane::io {

namespace {

// The explicit test for this value is needed: at serial 0 the distance to -1 is 1, so an unwritten
// channel would pass as written one block ago.
constexpr int64_t kNeverWritten = -1;

// The write serial number: the block counter, or in a synth that runs
// several passes per block counter x passes + pass, so that the local bus
// works per pass.
template <bool Sub>
inline int64_t LocalSerial(const Unit* unit) {
  const int64_t counter = int64_t{static_cast<uint32_t>(unit->mWorld->mBlockCount)};
  if constexpr (Sub) {
    const Graph* g = unit->mParent;
    // With 4 passes, pass 3 of block 10 is 43 and pass 0 of block 11 is 44, so neighbouring passes
    // stay one apart across the block border.
    return counter * g->mSubBlockCount + g->mSubBlockIndex;
  }
  return counter;
}

// Written in this block (or pass) or the one before; whole blocks compare
// the low 32 bits of the counter.
template <bool Sub>
inline bool LocalFresh(int64_t stamp, int64_t serial) {
  if constexpr (Sub) return stamp != kNeverWritten && (stamp == serial || serial - stamp == 1);
  // Unsigned subtraction holds when the counter wraps: serial 0 after stamp 4294967295 gives 1.
  return stamp != kNeverWritten && static_cast<uint32_t>(serial) - static_cast<uint32_t>(stamp) <= 1u;
}

// While the bus holds nothing fresh, output c is input c's first value.
inline float LocalDefault(const Unit* unit, uint32_t c) { return c < unit->mNumInputs ? unit->mInBuf[c][0] : 0.f; }

template <BlockForm Form>
void LocalIn_Audio(Unit* u, int32_t n) {
  auto* unit = static_cast<LocalInState*>(u);
  const int64_t T = LocalSerial<Form == kFormSub>(unit);
  const int32_t L = unit->mBlockLength;
  for (uint32_t c = 0; c < unit->mNumOutputs; ++c) {
    float* out = unit->mOutBuf[c];
    // A bus that nobody writes any more is heard for one further block, then the default takes
    // over.
    if (LocalFresh<Form == kFormSub>(unit->mStamps[c], T))
      Form_Copy<Form>(out, unit->mData + size_t{c} * static_cast<size_t>(L), n);
    else
      Form_Fill<Form>(out, LocalDefault(unit, c), n);
  }
}

constexpr UnitCalcFunc LocalIn_next_a = LocalIn_Audio<kFormAny>;
constexpr UnitCalcFunc LocalIn_next_a_simd = LocalIn_Audio<kFormVector>;
constexpr UnitCalcFunc LocalIn_next_a_simd64 = LocalIn_Audio<kForm64>;
constexpr UnitCalcFunc LocalIn_next_a_sub = LocalIn_Audio<kFormSub>;

template <bool Sub>
void LocalIn_Control(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<LocalInState*>(u);
  const int64_t T = LocalSerial<Sub>(unit);
  for (uint32_t c = 0; c < unit->mNumOutputs; ++c)
    *unit->mOutBuf[c] = LocalFresh<Sub>(unit->mStamps[c], T) ? unit->mData[c] : LocalDefault(unit, c);
}

constexpr UnitCalcFunc LocalIn_next_k = LocalIn_Control<false>;
constexpr UnitCalcFunc LocalIn_next_k_sub = LocalIn_Control<true>;

// The synth's "LocalIn" of this unit's rate when it matches this unit's channels.
inline LocalInState* LocalOut_Target(Unit* unit, bool audio) {
  Graph* g = unit->mParent;
  auto* in = static_cast<LocalInState*>(audio ? g->mLocalAudioBusUnit : g->mLocalControlBusUnit);
  // Channel c of one unit is channel c of the other, so with differing counts the write is dropped
  // whole.
  if (!in || !in->mData || in->mNumOutputs != unit->mNumInputs) return nullptr;
  return in;
}

template <BlockForm Form>
void LocalOut_Audio(Unit* unit, int32_t n) {
  LocalInState* in = LocalOut_Target(unit, true);
  if (!in) return;
  const int64_t T = LocalSerial<Form == kFormSub>(unit);
  const int32_t L = in->mBlockLength;
  // Channels lie L samples apart, and a longer n would run into the next channel.
  if (n > L) n = L;
  for (uint32_t c = 0; c < unit->mNumInputs; ++c) {
    float* data = in->mData + size_t{c} * static_cast<size_t>(L);
    const float* x = unit->mInBuf[c];
    // The first write of a block or pass replaces the channel, later ones add: 0.2 and then 0.3
    // leave 0.5.
    if (in->mStamps[c] == T) {
      Form_Accumulate<Form>(data, x, n);
    } else {
      Form_Copy<Form>(data, x, n);
      in->mStamps[c] = T;
    }
  }
}

constexpr UnitCalcFunc LocalOut_next_a = LocalOut_Audio<kFormAny>;
constexpr UnitCalcFunc LocalOut_next_a_simd = LocalOut_Audio<kFormVector>;
constexpr UnitCalcFunc LocalOut_next_a_simd64 = LocalOut_Audio<kForm64>;
constexpr UnitCalcFunc LocalOut_next_a_sub = LocalOut_Audio<kFormSub>;

template <bool Sub>
void LocalOut_Control(Unit* unit, int32_t /*n*/) {
  LocalInState* in = LocalOut_Target(unit, false);
  if (!in) return;
  const int64_t T = LocalSerial<Sub>(unit);
  for (uint32_t c = 0; c < unit->mNumInputs; ++c) {
    const float x = unit->mInBuf[c][0];
    if (in->mStamps[c] == T) {
      in->mData[c] += x;
    } else {
      in->mData[c] = x;
      in->mStamps[c] = T;
    }
  }
}

constexpr UnitCalcFunc LocalOut_next_k = LocalOut_Control<false>;
constexpr UnitCalcFunc LocalOut_next_k_sub = LocalOut_Control<true>;

}  // namespace

void LocalIn_Ctor(Unit* u) {
  auto* unit = static_cast<LocalInState*>(u);
  unit->mData = nullptr;
  unit->mStamps = nullptr;
  unit->mRaw = nullptr;
  const bool audio = IsAudio(unit);
  const uint32_t channels = unit->mNumOutputs;
  const size_t L = audio ? static_cast<size_t>(unit->mBlockLength) : 1;
  // Each 8-byte stamp takes two 4-byte words: 2 channels of 64 samples need 132 words, or 528
  // bytes. The 128 bytes added below leave room for rounding both addresses up.
  const size_t words = size_t{channels} * L + 2 * size_t{channels};
  void* raw = UnitInterface_Get()->rtAlloc(unit->mWorld, words * 4 + 128);
  if (!raw) {
    Unit_AllocFailed(unit, "LocalIn_Ctor");
    return;
  }
  unit->mRaw = raw;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  unit->mData = reinterpret_cast<float*>((base + 31) & ~uintptr_t{31});
  const uintptr_t stamps = reinterpret_cast<uintptr_t>(unit->mData + size_t{channels} * L);
  unit->mStamps = reinterpret_cast<int64_t*>((stamps + 7) & ~uintptr_t{7});
  for (uint32_t c = 0; c < channels; ++c) unit->mStamps[c] = kNeverWritten;
  std::memset(unit->mData, 0, sizeof(float) * size_t{channels} * L);

  Graph* g = unit->mParent;
  Unit** slot = audio ? &g->mLocalAudioBusUnit : &g->mLocalControlBusUnit;
  if (*slot) {
    // One local bus per rate and synth: a second "LocalIn" is silent.
    Unit_Silence(unit);
    return;
  }
  *slot = unit;
  if (audio) {
    unit->mCalcFunc = Form_Pick(unit, {LocalIn_next_a, LocalIn_next_a_simd, LocalIn_next_a_simd64, LocalIn_next_a_sub});
    // One sample through the plain form, because the vector forms need a multiple of 16. No stamp
    // is set yet, so units built later see the default value.
    LocalIn_next_a(unit, 1);
  } else {
    unit->mCalcFunc = InSubBlocks(unit) ? LocalIn_next_k_sub : LocalIn_next_k;
    LocalIn_next_k(unit, 1);
  }
}

// The synth's slot is not cleared: it dies with the synth.
void LocalIn_Dtor(Unit* u) {
  auto* unit = static_cast<LocalInState*>(u);
  // mData may lie past the start of the allocation, so the address the allocator returned is the
  // one to give back.
  if (unit->mRaw) UnitInterface_Get()->rtFree(unit->mWorld, unit->mRaw);
}

void LocalOut_Ctor(Unit* unit) {
  // A "LocalOut" has no bus number, so its signals start at input 0.
  Output_Choose(unit,
                {{LocalOut_next_a, LocalOut_next_a_simd, LocalOut_next_a_simd64, LocalOut_next_a_sub},
                 LocalOut_next_k,
                 LocalOut_next_k_sub},
                0, "LocalOut_Ctor");
}

}  // namespace orvane::io
