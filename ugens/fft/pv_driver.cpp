#include "ugens/fft/pv_driver.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/unit_admission.h"

#include "ugens/common/unit_interface.h"
#include "ugens/common/zero_output.h"

namespace orvane::fft {

namespace {

void Pv_Convert(SoundBuffer* buffer, PvForm form) {
  if (form == PvForm::Polar) Spectrum_ToPolarApx(buffer);
  if (form == PvForm::Complex) Spectrum_ToComplexApx(buffer);
}

void Pv_Dtor(Unit* u) {
  auto* unit = static_cast<PvUnit*>(u);
  if (unit->mem) UnitInterface_Get()->rtFree(u->mWorld, unit->mem);
}

// The synth's generator through a local copy, written back after the draw.
void Pv_Choose(PvUnit* unit, const PvRow& row) {
  if (!row.choose) return;
  TausRandom random = *unit->mParent->mRGen;
  row.choose(unit, &random);
  *unit->mParent->mRGen = random;
}

// The arrays of a unit with state: made on the first frame (for its size),
// the frame's size checked against them afterwards, chosen again after a
// trigger. False: the frame passes untouched (or the unit has failed).
bool Pv_State(PvUnit* unit, const PvRow& row, PvFrame* f) {
  if (!unit->mem) {
    const size_t words = size_t{row.wordsPerBin} * static_cast<size_t>(f->numBins);
    const size_t floats = row.tempBuf ? 2 * static_cast<size_t>(f->numBins) + 2 : 0;
    unit->mem = UnitInterface_Get()->rtAlloc(unit->mWorld, (words + floats) * sizeof(float));
    if (!unit->mem) {
      UnitInterface_Get()->printLog("%s: alloc failed, increase server's RT memory (e.g. via the -m option)\n",
                                    row.nextName);
      unit->mDone = 1;
      unit->mCalcFunc = FftUnit_NoFrame;
      return false;
    }
    unit->numBins = f->numBins;
    f->firstFrame = true;
    Pv_Choose(unit, row);
    return true;
  }
  if (f->numBins != unit->numBins) return false;
  if (unit->triggered) {
    unit->triggered = false;
    Pv_Choose(unit, row);
  }
  return true;
}

// The block's frame, if any, through the rule; the chain value to pass on.
float Pv_Frame(PvUnit* unit, const PvRow& row) {
  if (row.triggerInput >= 0) {
    const float t = In0(unit, static_cast<uint32_t>(row.triggerInput));
    if (t > 0.f && unit->prevTrig <= 0.f) unit->triggered = true;
    unit->prevTrig = t;
  }
  const float chainA = In0(unit, 0);
  const float chainB = row.twoBuffers ? In0(unit, 1) : 0.f;
  // No frame this block (a NaN chain is none either).
  if (!(chainA >= 0.f) || !(chainB >= 0.f)) return -1.f;
  const float chain = row.outputsB ? chainB : chainA;
  PvFrame f{};
  f.unit = unit;
  f.bufA = Fft_FindBuffer(unit, chainA, true);
  if (!Spectrum_Usable(f.bufA)) return chain;
  if (row.twoBuffers) {
    f.bufB = Fft_FindBuffer(unit, chainB, true);
    if (!Spectrum_Usable(f.bufB) || f.bufB->mSamples != f.bufA->mSamples) return chain;
  }
  f.numBins = Spectrum_NumBins(f.bufA);
  // Without its arrays (the allocation failed) the unit passes no frame on.
  if (row.stateful && !Pv_State(unit, row, &f)) return unit->mem ? chain : -1.f;
  Pv_Convert(f.bufA, row.form);
  f.a = f.bufA->mData;
  if (f.bufB) {
    Pv_Convert(f.bufB, row.form);
    f.b = f.bufB->mData;
  }
  row.rule(f);
  return chain;
}

}  // namespace

// The chain output is written after the rule has read its parameters (it
// may share a parameter's block), and held over the block at audio rate.
void Pv_Run(PvUnit* unit, const PvRow& row, int32_t n) { Unit_HoldOutput(unit, 0, Pv_Frame(unit, row), n); }

void Pv_Construct(PvUnit* unit, const PvRow& row, UnitCalcFunc next) {
  unit->mem = nullptr;
  unit->numBins = 0;
  unit->prevTrig = 0.f;
  unit->triggered = false;
  unit->dc = unit->nyq = 0.f;
  unit->phaseOffset = 0.f;
  if (!Unit_Admit(unit, row.name, UnitNeeds{row.minInputs, 1, 0, false})) return;
  unit->mCalcFunc = next;
  unit->mOutBuf[0][0] = In0(unit, row.outputsB ? 1 : 0);
}

void Pv_Register(PluginInterface* table, const PvRow& row, UnitCtorFunc ctor) {
  table->registerUnit(row.name, sizeof(PvUnit), ctor, row.stateful ? Pv_Dtor : nullptr, 0);
  if (table->setUnitMinIO) table->setUnitMinIO(row.name, row.minInputs, 1);
}

}  // namespace orvane::fft
