#include "ugens/demand/list_units.h"

#include <cmath>

#include "server/plugin_interface.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/demand/demand_shared.h"

namespace orvane::demand {

namespace {

// ===========================================================================
// The list walkers: one pull loop, the kinds' differences as parameters.

enum class Kind { Seq, Ser, Rand, Xrand, Wrand, Shuf };

constexpr bool Chooses(Kind k) { return k == Kind::Rand || k == Kind::Xrand || k == Kind::Wrand; }

// The next choice of the random kinds (only while the list has items).
template <Kind K>
void List_Choose(ListState* unit) {
  TausRandom* g = Demand_Random(unit);
  if constexpr (K == Kind::Rand) {
    unit->mIndex = 1 + TausRandom_NextIndex(g, unit->mItems);
  } else if constexpr (K == Kind::Xrand) {
    // Any item but the current one; a single item gives 2, which the wrap
    // of the pull turns back into 1.
    const int32_t b = TausRandom_NextIndex(g, unit->mItems - 1);
    unit->mIndex = b + 1 >= unit->mIndex ? b + 2 : b + 1;
  } else {
    // The first item whose running sum of weights reaches the draw; weights
    // summing to less than the draw keep the current item.
    const float u = TausRandom_NextUnit(g);
    const int32_t n = unit->mWeights < unit->mItems ? unit->mWeights : unit->mItems;
    float sum = 0.f;
    for (int32_t i = 0; i < n; ++i) {
      sum += unit->mInBuf[2 + i][0];
      if (sum >= u) {
        unit->mIndex = unit->mWeights + 2 + i;
        return;
      }
    }
  }
}

// Dshuf's permutation, from its current order.
void List_Shuffle(ListState* unit) {
  TausRandom* g = Demand_Random(unit);
  const int32_t n = unit->mItems;
  for (int32_t i = 0; i + 1 < n; ++i) {
    const int32_t j = i + TausRandom_NextIndex(g, n - i);
    const int32_t t = unit->mOrder[i];
    unit->mOrder[i] = unit->mOrder[j];
    unit->mOrder[j] = t;
  }
}

// Back to the start of a run; the items themselves are reset when entered.
template <Kind K>
void List_Reset(ListState* unit) {
  unit->mRepeats = -1.0;
  unit->mCount = 0;
  unit->mNeedReset = true;
  if (unit->mItems <= 0) return;
  if constexpr (K == Kind::Seq || K == Kind::Ser) {
    unit->mIndex = 1;
  } else if constexpr (K == Kind::Shuf) {
    unit->mIndex = 0;
    List_Shuffle(unit);
  } else {
    List_Choose<K>(unit);
  }
}

// After an item has given its value or ended.
template <Kind K>
void List_Advance(ListState* unit) {
  if constexpr (Chooses(K)) {
    List_Choose<K>(unit);
    Demand_Count(&unit->mCount);
  } else {
    ++unit->mIndex;
    if constexpr (K == Kind::Ser) Demand_Count(&unit->mCount);
  }
}

// The random kinds may keep choosing items that end again while others
// would still give values (a list of empty streams and a constant). After
// `bound` ended choices in one pull they go through every item once, in
// order from the current choice (Dwrand: the items with a positive weight),
// and take the first that gives a value; only when every one of them has
// ended within this pull does the pull give up, leaving its output as it
// was.
template <Kind K>
void List_Sweep(ListState* unit, int32_t n, float* out) {
  const int32_t first = K == Kind::Wrand ? unit->mWeights + 2 : 1;
  const int32_t items = unit->mItems;
  int32_t start = unit->mIndex - first;
  if (start < 0 || start >= items) start = 0;
  for (int32_t s = 0; s < items; ++s) {
    if (unit->mCount >= unit->mRepeats) {
      out[0] = kEnd;
      return;
    }
    const int32_t i = (start + s) % items;
    if constexpr (K == Kind::Wrand) {
      if (!(i < unit->mWeights && unit->mInBuf[2 + i][0] > 0.f)) continue;
    }
    const auto item = static_cast<uint32_t>(first + i);
    unit->mIndex = first + i;
    if (!Demand_IsStream(unit, item)) {
      out[0] = Demand_Read(unit, item, n);
      List_Advance<K>(unit);
      unit->mNeedReset = true;
      return;
    }
    Demand_ResetInput(unit, item);
    unit->mNeedReset = false;
    const float x = Demand_Read(unit, item, n);
    if (!std::isnan(x)) {
      out[0] = x;
      return;
    }
    Demand_Count(&unit->mCount);
    unit->mNeedReset = true;
  }
}

template <Kind K>
void List_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ListState*>(u);
  if (n == 0) {
    List_Reset<K>(unit);
    return;
  }
  float* out = unit->mOutBuf[0];
  if (unit->mItems <= 0) {
    out[0] = kEnd;
    return;
  }
  if (unit->mRepeats < 0.0) unit->mRepeats = Demand_Length(Demand_Read(unit, 0, n));
  const auto numInputs = static_cast<int32_t>(unit->mNumInputs);
  // Items that keep ending inside one pull (infinite repeats over streams
  // that are all empty) would loop for ever: the walkers in order give up
  // after this many, when every item has had its turn, and leave their
  // output as it was; the random ones then try each item once.
  const int32_t bound = numInputs + 2;
  for (int32_t ended = 0;;) {
    if constexpr (K == Kind::Seq || K == Kind::Ser || K == Kind::Xrand) {
      if (unit->mIndex >= numInputs) {
        unit->mIndex = 1;
        if constexpr (K == Kind::Seq) Demand_Count(&unit->mCount);
      }
    } else if constexpr (K == Kind::Shuf) {
      if (unit->mIndex >= unit->mItems) {
        unit->mIndex = 0;
        Demand_Count(&unit->mCount);
      }
    }
    if (unit->mCount >= unit->mRepeats) {
      out[0] = kEnd;
      if constexpr (K == Kind::Seq) unit->mIndex = 1;
      if constexpr (K == Kind::Shuf) unit->mIndex = 0;
      return;
    }
    const int32_t k = K == Kind::Shuf ? unit->mOrder[unit->mIndex] : unit->mIndex;
    if (k < 1 || k >= numInputs) {  // cannot happen with the rules above; never read past the inputs
      out[0] = kEnd;
      return;
    }
    const auto item = static_cast<uint32_t>(k);
    if (!Demand_IsStream(unit, item)) {
      out[0] = K == Kind::Ser ? unit->mInBuf[item][0] : Demand_Read(unit, item, n);
      List_Advance<K>(unit);
      unit->mNeedReset = true;
      return;
    }
    if (unit->mNeedReset) {
      unit->mNeedReset = false;
      Demand_ResetInput(unit, item);
    }
    const float x = Demand_Read(unit, item, n);
    if (!std::isnan(x)) {
      out[0] = x;
      return;
    }
    List_Advance<K>(unit);
    unit->mNeedReset = true;
    if (++ended >= bound) {
      if constexpr (K == Kind::Seq) UnitInterface_Get()->printLog("Warning: empty sequence in Dseq\n");
      if constexpr (Chooses(K)) List_Sweep<K>(unit, n, out);
      return;
    }
  }
}

// The common construction: items, start state, the calculation function,
// output 0.
template <Kind K>
void List_Start(ListState* unit, int32_t items, int32_t startIndex) {
  unit->mItems = items > 0 ? items : 0;
  unit->mIndex = startIndex;
  unit->mCalcFunc = List_next<K>;
  List_Reset<K>(unit);
  unit->mOutBuf[0][0] = 0.f;
}

int32_t ItemsAfterInput0(const Unit* unit) { return static_cast<int32_t>(unit->mNumInputs) - 1; }

// ===========================================================================
// The switches.

// v brought into 0 .. m - 1 (m = 0 gives 0).
int32_t Index_Wrap(int32_t v, int32_t m) {
  if (m <= 0) return 0;
  if (v >= m) {
    v -= m;
    if (v >= m) v %= m;
  } else if (v < 0) {
    v += m;
    if (v < 0) {
      v %= m;
      if (v < 0) v += m;
    }
  }
  return v;
}

// The item input an index value names.
uint32_t Switch_Item(const Unit* unit, float index) {
  return static_cast<uint32_t>(Index_Wrap(Demand_RoundIndex(index), ItemsAfterInput0(unit)) + 1);
}

void Switch_ResetAll(Unit* unit) {
  for (uint32_t k = 0; k < unit->mNumInputs; ++k) Demand_ResetInput(unit, k);
}

void Dswitch1_next(Unit* unit, int32_t n) {
  if (n == 0) {
    Switch_ResetAll(unit);
    return;
  }
  float* out = unit->mOutBuf[0];
  const float x = Demand_Read(unit, 0, n);
  if (std::isnan(x) || unit->mNumInputs < 2) {
    out[0] = kEnd;
    return;
  }
  out[0] = Demand_Read(unit, Switch_Item(unit, x), n);
}

void Dswitch_next(Unit* u, int32_t n) {
  auto* unit = static_cast<SwitchState*>(u);
  float* out = unit->mOutBuf[0];
  if (unit->mNumInputs < 2) {
    if (n != 0) out[0] = kEnd;
    return;
  }
  if (n == 0) {
    UnitInterface_Get()->printLog("...\n");
    Switch_ResetAll(unit);
    unit->mCurrent = static_cast<int32_t>(Switch_Item(unit, Demand_PullOnce(unit, 0)));
    return;
  }
  float x = Demand_Read(unit, static_cast<uint32_t>(unit->mCurrent), n);
  if (std::isnan(x)) {
    const float index = Demand_Read(unit, 0, n);
    if (std::isnan(index)) {
      out[0] = kEnd;
      return;
    }
    const uint32_t k = Switch_Item(unit, index);
    x = Demand_Read(unit, k, n);
    Demand_ResetInput(unit, static_cast<uint32_t>(unit->mCurrent));
    unit->mCurrent = static_cast<int32_t>(k);
  }
  out[0] = x;
}

}  // namespace

void Dseq_Ctor(Unit* unit) { List_Start<Kind::Seq>(static_cast<ListState*>(unit), ItemsAfterInput0(unit), 1); }
void Dser_Ctor(Unit* unit) { List_Start<Kind::Ser>(static_cast<ListState*>(unit), ItemsAfterInput0(unit), 1); }
void Drand_Ctor(Unit* unit) { List_Start<Kind::Rand>(static_cast<ListState*>(unit), ItemsAfterInput0(unit), 1); }

// The first choice compares with item 1 (any start names a valid item).
void Dxrand_Ctor(Unit* unit) { List_Start<Kind::Xrand>(static_cast<ListState*>(unit), ItemsAfterInput0(unit), 1); }

void Dwrand_Ctor(Unit* u) {
  auto* unit = static_cast<ListState*>(u);
  // W weights at inputs 2 .. W + 1, the items after them. A negative or
  // unreadable W counts as no weights; weights running past the inputs
  // leave no items.
  int64_t w = truncToInt32(unit->mNumInputs > 1 ? unit->mInBuf[1][0] : 0.f);
  if (w < 0) w = 0;
  const int64_t items = int64_t{unit->mNumInputs} - w - 2;
  unit->mWeights = static_cast<int32_t>(w);
  // A first choice whose weights never reach the draw keeps the first item.
  List_Start<Kind::Wrand>(unit, items > 0 ? static_cast<int32_t>(items) : 0,
                          static_cast<int32_t>(items > 0 ? w + 2 : 1));
}

void Dshuf_Ctor(Unit* u) {
  auto* unit = static_cast<ListState*>(u);
  unit->mOutBuf[0][0] = 0.f;
  unit->mOrder = nullptr;
  const int32_t items = ItemsAfterInput0(unit);
  if (items > 0) {
    unit->mOrder =
        static_cast<int32_t*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(int32_t) * static_cast<size_t>(items)));
    if (!unit->mOrder) {
      Unit_AllocFailed(unit, "Dshuf_Ctor");
      return;
    }
    for (int32_t i = 0; i < items; ++i) unit->mOrder[i] = i + 1;
  }
  List_Start<Kind::Shuf>(unit, items, 0);
}

void Dshuf_Dtor(Unit* unit) { UnitInterface_Get()->rtFree(unit->mWorld, static_cast<ListState*>(unit)->mOrder); }

void Dswitch1_Ctor(Unit* unit) {
  unit->mCalcFunc = Dswitch1_next;
  unit->mOutBuf[0][0] = 0.f;
}

void Dswitch_Ctor(Unit* u) {
  auto* unit = static_cast<SwitchState*>(u);
  unit->mCurrent = 1;
  if (unit->mNumInputs >= 2) unit->mCurrent = static_cast<int32_t>(Switch_Item(unit, Demand_PullOnce(unit, 0)));
  unit->mCalcFunc = Dswitch_next;
  unit->mOutBuf[0][0] = 0.f;
}

}  // namespace orvane::demand
