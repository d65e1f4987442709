/*
 * Finds NaN, infinity and denormals in a signal by the bits of each sample: CheckBadValues outputs
 * the class number and can log it, Sanitize puts a replacement in place of a bad sample. Both rest
 * on Float_Classify. Each constructor computes one sample once the unit is admitted, so that the
 * output holds a value before the first block. Only CheckBadValues keeps state between blocks: the
 * last class and the length of its run.
 */
#include "ugens/bad_values/bad_value_units.h"

#include <bit>
#include <cinttypes>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/delay/delay_shared.h"

namespace orvane {

namespace bad_values {

namespace {

// Indexed by FloatClass, so the order must match the enum's values.
const char* const kClassNames[] = {"normal", "NaN", "infinity", "denormal"};

int32_t NodeId(const Unit* unit) { return unit->mParent->mID; }

bool IsBad(uint32_t bits) { return Float_Classify(std::bit_cast<float>(bits)) != kNormal; }

// ---------------------------------------------------------------------------
// CheckBadValues

void Report_Each(const Unit* unit, FloatClass c, int32_t id) {
  switch (c) {
    case kNaN: UnitInterface_Get()->printLog("NaN found in Synth %d, ID: %d\n", NodeId(unit), id); break;
    case kInfinite:
      UnitInterface_Get()->printLog("Infinite number found in Synth %d, ID: %d\n", NodeId(unit), id);
      break;
    case kDenormal: UnitInterface_Get()->printLog("Denormal found in Synth %d, ID: %d\n", NodeId(unit), id); break;
    case kNormal: break;
  }
}

void Report_Change(const CheckBadValuesState* s, FloatClass c, int32_t id) {
  // The run length is 0 only before the first sample seen in mode 2, when there is no earlier run
  // to describe.
  if (s->runLength == 0) {
    UnitInterface_Get()->printLog("CheckBadValues: %s found in Synth %d, ID %d\n", kClassNames[c], NodeId(s), id);
    return;
  }
  UnitInterface_Get()->printLog("CheckBadValues: %s found in Synth %d, ID %d (previous %" PRId64 " values were %s)\n",
                                kClassNames[c], NodeId(s), id, s->runLength, kClassNames[s->previousClass]);
}

void CheckBadValues_next(Unit* unit, int32_t n) {
  auto* s = static_cast<CheckBadValuesState*>(unit);
  const Signal in = InputSignal(unit, 0);
  float* out = unit->mOutBuf[0];
  const int32_t id = truncToInt32(unit->mInBuf[1][0]);
  const int32_t mode = truncToInt32(unit->mInBuf[2][0]);
  for (int32_t j = 0; j < n; ++j) {
    const FloatClass c = Float_Classify(in[j]);
    if (mode == 1) {
      Report_Each(unit, c, id);
    } else if (mode == 2) {
      if (c != s->previousClass) {
        // The report prints the old class and run length, so it comes before both are overwritten.
        // After 2 normal samples, a NaN prints "previous 2 values were normal" and starts a run of
        // 1; the return to normal is reported too.
        Report_Change(s, c, id);
        s->runLength = 0;
      }
      s->previousClass = c;
      ++s->runLength;
    }
    out[j] = static_cast<float>(c);
  }
}

void CheckBadValues_Ctor(Unit* unit) {
  auto* s = static_cast<CheckBadValuesState*>(unit);
  s->previousClass = kNormal;
  s->runLength = 0;
  if (!Unit_Admit(unit, "CheckBadValues_Ctor", UnitNeeds{3, 1, 0, false})) return;
  unit->mCalcFunc = CheckBadValues_next;
  CheckBadValues_next(unit, 1);
}

// ---------------------------------------------------------------------------
// Sanitize: bits in, bits out, so that every good sample and the
// replacement pass unchanged.

uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

void Sanitize_next_aa(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  const float* replacement = unit->mInBuf[1];
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) {
    const uint32_t x = Bits(in[j]);
    // The replacement itself is not classified: a NaN there comes out as NaN.
    out[j] = std::bit_cast<float>(IsBad(x) ? Bits(replacement[j]) : x);
  }
}

void Sanitize_next_ak(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  const uint32_t replacement = Bits(unit->mInBuf[1][0]);
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) {
    const uint32_t x = Bits(in[j]);
    out[j] = std::bit_cast<float>(IsBad(x) ? replacement : x);
  }
}

// The signal holds one value: that value (or the replacement) for every
// sample the unit is asked for.
void Sanitize_next_k(Unit* unit, int32_t n) {
  const uint32_t x = Bits(unit->mInBuf[0][0]);
  const float v = std::bit_cast<float>(IsBad(x) ? Bits(unit->mInBuf[1][0]) : x);
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = v;
}

void Sanitize_Ctor(Unit* unit) {
  if (!Unit_Admit(unit, "Sanitize_Ctor", UnitNeeds{2, 1, 0, false})) return;
  // When input 0 is not audio rate, the replacement is read once per call, whatever its own rate.
  if (!IsAudioInput(unit, 0))
    unit->mCalcFunc = Sanitize_next_k;
  else if (IsAudioInput(unit, 1))
    unit->mCalcFunc = Sanitize_next_aa;
  else
    unit->mCalcFunc = Sanitize_next_ak;
  // Sample 0 comes out the same in all three variants, so the one-value version serves for each.
  Sanitize_next_k(unit, 1);
}

// Registration order.
constexpr UnitRow kUnits[] = {
    {"CheckBadValues", "CheckBadValues_Ctor", sizeof(CheckBadValuesState), CheckBadValues_Ctor, {3, 1}},
    {"Sanitize", "Sanitize_Ctor", sizeof(Unit), Sanitize_Ctor, {2, 1}},
};

}  // namespace

// Integer tests give the same answer even where the processor treats denormals as zero. 0x7FC00000
// has a full exponent and a mantissa, so it is NaN; 0x7F800000 is infinity; 0x00000001 is
// denormal. The masks leave out the sign, so minus zero, 0x80000000, is normal.
FloatClass Float_Classify(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t exponent = bits & 0x7F800000u;
  const uint32_t mantissa = bits & 0x007FFFFFu;
  if (exponent == 0x7F800000u) return mantissa ? kNaN : kInfinite;
  if (exponent == 0 && mantissa) return kDenormal;
  return kNormal;
}

}  // namespace bad_values

void TestUnits_Load(PluginInterface* table) {
  // The log lines above reach the server through UnitInterface_Get, so the table is set before a
  // unit can be built.
  UnitInterface_Set(table);
  UnitTable_Register<bad_values::kUnits>(table);
}

}  // namespace orvane
